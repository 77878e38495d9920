// The recovery ladders the agent climbs after the application reports that
// the device suspended, resumed, changed networks or lost its resolver: the
// network events, the ladder and state each one starts, one side of a
// network change as the application describes it, and what a suspension
// counted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ua/agent_event.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::ua {

enum class NetworkEvent : uint8_t { Unchanged, LinkChanged, Resumed, Moved, ResolutionLost, InterfaceLost };

// The rungs of the event's ladder, in the order they run.
std::span<const RecoveryRung> recovery_ladder(NetworkEvent event);
// The state the event puts the agent in.
LifecycleState recovery_state(NetworkEvent event);

// One side of a network change: the interface's name, its link kind (0: no
// link), its address and whether the application found it usable (1).
struct NetworkChange {
  std::optional<std::string> interface;
  uint8_t link = 0;
  std::optional<util::IpAddress> address;
  uint8_t usable = 0;

  NetworkChange with_text(std::string_view name) const {
    NetworkChange out = *this;
    out.interface = std::string(name);
    return out;
  }
};

// What the change from one side to the other amounts to: no link is the
// interface lost; another address or interface is a move; else, usable, the
// same network or a changed link; not usable, name resolution lost.
NetworkEvent classify_network_change(const NetworkChange& from, const NetworkChange& to);

// What a suspension found standing: registrations that read as live and no
// longer do, subscriptions marked stale, and calls (left untouched).
struct SuspendCounts {
  uint64_t unverified = 0;
  uint64_t subscriptions = 0;
  uint64_t calls = 0;
};

// The agent's recovery record: the ladder being climbed and what its waits
// learned. The deadline of the next rung lives in the agent's deadline index.
struct Recovery {
  LifecycleState state = LifecycleState::Running;
  std::vector<RecoveryRung> ladder;
  size_t position = 0;
  // A wait after WantTransport or WantAddress was cut short by a rebind or
  // by the answers it waited for.
  bool answered = false;

  // The rung run last, none before the first.
  std::optional<RecoveryRung> last_run() const {
    if (position == 0 || position > ladder.size()) return std::nullopt;
    return ladder[position - 1];
  }
};

// The keep-alives stop in these states.
inline bool keepalives_stopped(LifecycleState state) {
  return state == LifecycleState::Suspending || state == LifecycleState::InterfaceLost ||
         state == LifecycleState::GaveUp;
}

}  // namespace tavrin::ua
