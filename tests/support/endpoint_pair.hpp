// EndpointPair: two endpoints joined by an in-memory datagram link on
// virtual time, for scenario tests without sockets. What A queues to send is
// carried to B after the link's delay and the other way round; the link may
// lose, duplicate or hold back (reorder) datagrams, each decided by a seeded
// generator so that a failing run repeats exactly. The clock moves from
// event to event: the next datagram due or the earliest endpoint deadline.
//
//   EndpointPair pair({.loss_percent = 20, .seed = 7});
//   auto id = pair.a().send_request(true, message, pair.target_of_b(), {}, pair.now());
//   pair.on_input = [](Side side, Endpoint& e, Instant now) { ... answer what arrived ... };
//   pair.run_for(Duration::from_secs(40));
//   auto events = pair.events(Side::A);
//
// A is 192.0.2.1:5060 and B 192.0.2.2:5060, each on transport 1 (UDP unless
// the link says TCP).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/endpoint/endpoint.hpp"

namespace tavrin::test {

using endpoint::Endpoint;
using endpoint::EndpointEvent;

enum class Side : uint8_t { A = 0, B = 1 };

inline Side other(Side side) { return side == Side::A ? Side::B : Side::A; }

struct LinkConditions {
  util::Duration delay = util::Duration::from_millis(5);
  uint32_t loss_percent = 0;       // chance that a datagram is lost
  uint32_t duplicate_percent = 0;  // chance that it arrives twice
  uint32_t reorder_percent = 0;    // chance that it is held back by four delays
  uint64_t seed = 1;
  // Tcp: transport 1 of each side is a connection to the other, and what
  // one side sends reaches the other as stream bytes (faults still apply,
  // so keep them off for a stream).
  sip::TransportProtocol protocol = sip::TransportProtocol::Udp;
};

// One datagram as it went onto the wire, before the link's faults.
struct WireDatagram {
  Side from;
  util::Instant at;
  endpoint::Transmit transmit;
  std::string_view bytes() const { return *transmit.bytes; }
};

// Fires every due timer of the endpoint's client transactions: resends are
// queued and ended transactions retired.
inline void fire_client_timers(Endpoint& endpoint, util::Instant now) { endpoint.fire_client_timers(now); }
// Fires every due timer of the endpoint (its timeout), server transactions
// and answer deadlines included.
void fire_server_timers(Endpoint& endpoint, util::Instant now);

class EndpointPair {
 public:
  static constexpr endpoint::TransportId kTransport = 1;

  explicit EndpointPair(LinkConditions link = {}, endpoint::EndpointConfig a_config = {},
                        endpoint::EndpointConfig b_config = {});

  Endpoint& a() { return at(Side::A); }
  Endpoint& b() { return at(Side::B); }
  Endpoint& at(Side side) { return side == Side::A ? endpoints_[0] : endpoints_[1]; }
  static util::SocketAddress address(Side side);
  // Where a request to the side goes: its address on UDP transport 1.
  static endpoint::RequestTarget target_of(Side side);
  // Where a request to the side goes over this pair's protocol.
  endpoint::RequestTarget target(Side side) const {
    return {address(side), std::nullopt, kTransport, link_.protocol};
  }
  util::Instant now() const { return now_; }

  // Moves the queued transmits of both endpoints onto the link.
  void collect();
  // Advances to the next due datagram or deadline (not past `limit`) and
  // handles everything due then. False when nothing was due before `limit`.
  bool step(util::Instant limit = util::Instant::never());
  void run_until(util::Instant limit);
  void run_for(util::Duration duration) { run_until(now_.saturating_add(duration)); }
  // Hands bytes to `to` as if the other side sent them now.
  void inject(Side to, std::string_view bytes);

  // Called after each datagram an endpoint took in (for a scripted peer).
  std::function<void(Side, Endpoint&, util::Instant)> on_input;
  // Called when an endpoint's deadline is due; Endpoint::handle_timeout by default.
  std::function<void(Side, Endpoint&, util::Instant)> on_deadline;

  // What each endpoint reported so far, drained from its queue in order.
  const std::vector<EndpointEvent>& events(Side side);
  std::vector<EndpointEvent> take_events(Side side);
  const std::vector<WireDatagram>& wire() const { return wire_; }
  uint64_t lost() const { return lost_; }
  uint64_t undeliverable() const { return undeliverable_; }

 private:
  struct InFlight {
    util::Instant due;
    uint64_t order;
    Side to;
    endpoint::Transmit transmit;
  };

  uint32_t roll();
  void drain_events();
  void deliver(const InFlight& datagram);

  std::vector<Endpoint> endpoints_;
  LinkConditions link_;
  uint64_t rng_state_;
  util::Instant now_;
  uint64_t next_order_ = 0;
  std::vector<InFlight> in_flight_;
  std::vector<WireDatagram> wire_;
  std::vector<EndpointEvent> events_[2];
  uint64_t lost_ = 0;
  uint64_t undeliverable_ = 0;
};

}  // namespace tavrin::test
