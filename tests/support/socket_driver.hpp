// SocketDriver: runs one Endpoint over real loopback sockets, as an
// application would: it owns a UDP socket and TCP connections, hands what
// they receive to the endpoint with the monotonic clock, sends what the
// endpoint queues, fires the client transactions' timers, and passes every
// event to the caller, who answers it (a challenge with credentials, say).
// Interop tests drive peers such as kamailio with it.
//
//   SocketDriver driver(endpoint);
//   driver.bind_udp(1, *SocketAddress::parse("127.0.0.1:0"));
//   driver.on_event = [&](EndpointEvent& event) { ... };
//   driver.run_until([&] { return done; }, Duration::from_secs(5));
#pragma once

#include <functional>
#include <map>
#include <optional>

#include "core/endpoint/endpoint.hpp"

namespace tavrin::test {

class SocketDriver {
 public:
  explicit SocketDriver(endpoint::Endpoint& endpoint);
  ~SocketDriver();
  SocketDriver(const SocketDriver&) = delete;
  SocketDriver& operator=(const SocketDriver&) = delete;

  // Binds a UDP socket (port 0 picks one) as the transport; its address, or none.
  std::optional<util::SocketAddress> bind_udp(endpoint::TransportId transport, const util::SocketAddress& local);
  // Connects a TCP socket to the server as the transport; its local address, or none.
  std::optional<util::SocketAddress> connect_tcp(endpoint::TransportId transport, const util::SocketAddress& server);

  // The monotonic clock the endpoint is driven with.
  util::Instant now() const;

  // Sends, receives and fires timers until `done` is true (true) or the
  // timeout passes (false). Events go to on_event as they are queued.
  bool run_until(const std::function<bool()>& done, util::Duration timeout);
  std::function<void(endpoint::EndpointEvent&)> on_event;

 private:
  void flush_transmits();
  // False when a stream's peer closed it.
  bool receive(int fd, endpoint::TransportId transport, bool stream);
  void drain_events();

  endpoint::Endpoint& endpoint_;
  std::map<endpoint::TransportId, int> udp_;
  std::map<endpoint::TransportId, int> tcp_;
};

}  // namespace tavrin::test
