// Network tests: a running test of up to four parts (a STUN mapping of a
// probe socket, a TURN relay for it, an OPTIONS probe of the account's
// server, audio from an echo service over a call) that every poll advances
// and that reports one "network test" event when it finishes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ffi/event_queue.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::ffi {

struct StackState;

inline constexpr uint64_t kDefaultEchoMs = 8000;
inline constexpr uint64_t kDefaultNetworkTestTimeoutMs = 30000;

// What the echo part kept of the echo call's statistics while measuring.
struct EchoStatistics {
  std::optional<util::Duration> round_trip;
  uint64_t received = 0;
  uint64_t lost = 0;  // lost plus too late to play
  util::Duration jitter;
  util::Duration playout_delay;
};

struct NetworkTest {
  uint32_t number = 0;
  uint64_t account = 0;    // handle, or none
  uint64_t echo_call = 0;  // handle, or none

  // The server probe: whether an OPTIONS went out, and its answer once known.
  enum class ProbeAnswer : uint8_t { Waiting, Answered, NoAnswer, Failed };
  bool probe_sent = false;
  uint32_t probe = 0;  // the agent's probe id
  ProbeAnswer probe_answer = ProbeAnswer::Waiting;
  util::Duration probe_round_trip;
  uint16_t probe_status = 0;

  // The echo part: 0 none, 1 waiting for the call's media, 2 measuring, 3 done.
  uint8_t echo_state = 0;
  uint32_t echo_call_id = 0;
  util::Instant echo_start;
  util::Duration echo_length = util::Duration::from_millis(kDefaultEchoMs);
  std::optional<EchoStatistics> echo_statistics;

  util::Instant deadline;
  // The socket the application named for the test, if any.
  std::optional<util::SocketAddress> probe_socket;
  // The socket whose mapping is tested: the probe socket, else the main
  // transport's when the NAT block maps it, else none.
  std::optional<util::SocketAddress> tested_socket;
  // Whether the probe socket is mapped for the tests alone (not by the
  // application): the last running test on it unmaps it.
  bool probe_socket_mapped = false;
};

// Whether a running test other than the one at `except` names `socket` as
// its probe socket.
bool probe_socket_in_use(const std::vector<NetworkTest>& tests, const util::SocketAddress& socket,
                         size_t except = SIZE_MAX);

// Advances every running test in list order: keeps those still waiting
// before their deadline, and appends one event per finished test.
void advance_network_tests(uint64_t stack, StackState& state, util::Instant now, EventList& out);

// The earliest instant a running test needs a poll: each deadline and,
// while measuring, the end of the echo.
std::optional<util::Instant> network_test_deadline(const StackState& state);

}  // namespace tavrin::ffi
