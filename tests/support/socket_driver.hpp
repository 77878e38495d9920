// SocketDriver: runs one Endpoint, or one whole user agent, over real
// loopback sockets, as an application would: it owns a UDP socket and TCP
// connections, hands what they receive in with the monotonic clock, sends
// what is queued, fires the timers when they are due, and passes every event
// to the caller (an endpoint's event to answer, a challenge with credentials
// say; or the agent's events, which the agent's own loop already acted on).
// Interop tests drive peers such as kamailio and sipp with it.
//
//   SocketDriver driver(endpoint);          // or SocketDriver driver(agent);
//   driver.bind_udp(1, *SocketAddress::parse("127.0.0.1:0"));
//   driver.on_event = [&](EndpointEvent& event) { ... };   // on_agent_event for an agent
//   driver.run_until([&] { return done; }, Duration::from_secs(5));
#pragma once

#include <functional>
#include <map>
#include <optional>

#include "core/endpoint/endpoint.hpp"
#include "engine/engine_event.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::engine {
class Engine;
}

namespace tavrin::test {

class SocketDriver {
 public:
  explicit SocketDriver(endpoint::Endpoint& endpoint);
  explicit SocketDriver(ua::UserAgent& agent);
  // The agent with a stack engine, as the stack's poll runs them
  // (socket_driver_engine.cpp): every event comes out of Engine::next_event,
  // which runs the media side of call events on the way, and goes to
  // on_engine_event; the media timers run with the agent's.
  SocketDriver(ua::UserAgent& agent, engine::Engine& engine);
  ~SocketDriver();
  SocketDriver(const SocketDriver&) = delete;
  SocketDriver& operator=(const SocketDriver&) = delete;

  // Binds a UDP socket (port 0 picks one) as the transport; its address, or none.
  std::optional<util::SocketAddress> bind_udp(endpoint::TransportId transport, const util::SocketAddress& local);
  // Connects a TCP socket to the server as the transport; its local address, or none.
  std::optional<util::SocketAddress> connect_tcp(endpoint::TransportId transport, const util::SocketAddress& server);

  // Closes a TCP connection from this end and reports it closed.
  void close_tcp(endpoint::TransportId transport);

  // The monotonic clock the endpoint is driven with.
  util::Instant now() const;

  // Sends, receives and fires timers until `done` is true (true) or the
  // timeout passes (false). Events go to on_event as they are queued.
  bool run_until(const std::function<bool()>& done, util::Duration timeout);
  std::function<void(endpoint::EndpointEvent&)> on_event;
  std::function<void(const ua::AgentEvent&)> on_agent_event;
  std::function<void(const engine::EngineEvent&)> on_engine_event;
  // Sees each datagram or stream write just before it is sent.
  std::function<void(const endpoint::Transmit&)> on_transmit;

 private:
  void flush_transmits();
  // False when a stream's peer closed it.
  bool receive(int fd, endpoint::TransportId transport, bool stream);

  // What is driven: inputs in, transmits out, due timers fired with their
  // events passed on, and the next deadline.
  std::function<void(const endpoint::TransportInput&, util::Instant)> input_;
  std::function<std::optional<endpoint::Transmit>()> transmit_;
  std::function<void(util::Instant)> fire_;
  std::function<std::optional<util::Instant>()> deadline_;
  std::map<endpoint::TransportId, int> udp_;
  std::map<endpoint::TransportId, int> tcp_;
};

}  // namespace tavrin::test
