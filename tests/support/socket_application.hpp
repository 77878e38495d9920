// SocketApplication: one stack on one loopback UDP socket, driven through the
// C interface the way an application drives it: it owns the socket and the
// clock, carries the stack's datagrams to and from the peer, polls, and
// keeps every event the stack delivered (with the SIP message behind it) for
// the test to act on.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/udp_socket.hpp"
#include "tavrin.h"

namespace tavrin::test {

// The stack's last error text, empty when it has none.
std::string last_error();

struct SeenEvent {
  uint32_t kind;
  tavrin_handle_t call;
  tavrin_handle_t account;
  // The SIP message behind the event, empty when it has none.
  std::string message;
};

class SocketApplication {
 public:
  // A UDP stack bound on a free 127.0.0.1 port, fixed seeds; with
  // `referrals` it lets REFERs outside any dialog through.
  explicit SocketApplication(bool referrals = false);
  ~SocketApplication();
  SocketApplication(const SocketApplication&) = delete;
  SocketApplication& operator=(const SocketApplication&) = delete;

  uint32_t created() const { return created_; }
  tavrin_handle_t stack() const { return stack_; }
  const std::string& local() const { return local_; }
  // Milliseconds since the application started.
  uint64_t now_ms() const;

  // alice at 127.0.0.1, never registering: its calls name their destination.
  // `trusted_peers` (comma-separated addresses) are the peers whose
  // asserted identities the account reads.
  uint32_t add_account(tavrin_handle_t* out, std::string_view trusted_peers = {});

  // Sends what the stack queued, hands in what arrives within 20 ms, polls,
  // then lets `act` look at the events that poll delivered.
  void step(const std::function<void(const SeenEvent&)>& act);
  // Steps until `done` holds, `ms` milliseconds have passed or a step failed
  // fatally, handing `act` (when given) the events; whether `done` held.
  bool step_until(const std::function<bool()>& done, uint64_t ms,
                  const std::function<void(const SeenEvent&)>& act = nullptr);

  bool saw(uint32_t kind, tavrin_handle_t call) const;
  const std::vector<SeenEvent>& events() const { return events_; }

 private:
  static void on_event(const tavrin_event_t* event, void* user_data);

  UdpSocket socket_;
  std::string local_;
  // Where each datagram the stack sends is written, reused for every one.
  std::vector<uint8_t> outgoing_ = std::vector<uint8_t>(65536);
  std::array<uint8_t, 32> entropy_{};
  std::array<uint8_t, 32> media_seed_{};
  tavrin_handle_t stack_ = TAVRIN_HANDLE_NONE;
  uint32_t created_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::vector<SeenEvent> events_;
};

}  // namespace tavrin::test
