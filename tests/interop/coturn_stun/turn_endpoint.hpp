// TurnEndpoint: one TurnClient joined to a coturn by a real loopback socket,
// UDP or a TCP connection the test holds, for the TURN interop tests. It
// supplies transaction ids from a counter, sends what the client queues,
// hands every datagram or stream frame to the client, runs its timers, and
// keeps what came out: events, relayed data, and the error codes of the
// server's answers. Time is the monotonic clock plus a skew a test may move
// forward, so that a refresh can be asked for without waiting for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "nat/turn_client.hpp"
#include "support/udp_socket.hpp"

namespace tavrin::test {

struct RelayedData {
  util::SocketAddress peer;
  std::vector<uint8_t> payload;
};

class TurnEndpoint {
 public:
  // `password` replaces the server's password when given.
  TurnEndpoint(const util::SocketAddress& server, bool over_tcp, uint8_t id_prefix, const char* password);
  ~TurnEndpoint();
  TurnEndpoint(const TurnEndpoint&) = delete;
  TurnEndpoint& operator=(const TurnEndpoint&) = delete;

  bool connected() const;
  nat::TurnClient& client() { return client_; }
  util::Instant now() const;
  void skew(util::Duration forward) { skew_ = skew_.saturating_add(forward); }
  void top_up();
  // Sends what is queued, takes in what arrived within `wait`, runs the
  // timers and collects the events.
  void step(util::Duration wait);
  // Sends bytes the client wrapped to the server, as the client's own.
  void send_raw(std::span<const uint8_t> bytes);

  std::vector<nat::TurnEvent> events;
  std::vector<RelayedData> data;
  std::vector<uint16_t> error_codes;
  size_t sent = 0;

 private:
  void take(std::span<const uint8_t> message);

  nat::TurnClient client_;
  util::SocketAddress server_;
  std::unique_ptr<UdpSocket> udp_;
  int tcp_ = -1;
  uint8_t id_prefix_;
  uint32_t next_id_ = 1;
  util::Duration skew_;
};

// Steps every endpoint until `done` holds or `seconds` pass; whether it held.
bool pump(const std::vector<TurnEndpoint*>& endpoints, const std::function<bool()>& done, double seconds);

// Whether an event of that kind is among the endpoint's events.
template <typename Event>
bool has_event(const TurnEndpoint& endpoint) {
  for (const auto& event : endpoint.events) {
    if (std::holds_alternative<Event>(event)) return true;
  }
  return false;
}

template <typename Event>
std::optional<Event> last_event(const TurnEndpoint& endpoint) {
  std::optional<Event> found;
  for (const auto& event : endpoint.events) {
    if (const auto* e = std::get_if<Event>(&event)) found = *e;
  }
  return found;
}

}  // namespace tavrin::test
