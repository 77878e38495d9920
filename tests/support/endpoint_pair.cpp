// The two-endpoint link on virtual time.
#include "support/endpoint_pair.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace tavrin::test {

using endpoint::Transmit;
using util::Instant;

// Carries datagrams between two endpoints on a virtual clock and serves their deadlines. Sends are
// polled out of an endpoint, logged, put through the loss, duplicate and delay draws and parked in
// flight until a step moves the clock to them. A step gathers output before it looks for the next
// instant and again after it has handled that instant, so replies join the link at the time they
// were made. Both directions share one generator, so the order of polling is part of what makes a
// seed repeat.
void fire_server_timers(Endpoint& endpoint, Instant now) { endpoint.handle_timeout(now); }

namespace {

// Entropy is one byte repeated, so a run repeats, and the caller gives each side its own byte. The
// endpoint gets its Bound input before it is returned; a peer goes with it only when the protocol
// is not UDP. Either failure throws, so a bad config stops the test here.
Endpoint make_endpoint(const endpoint::EndpointConfig& config, uint8_t seed_byte, const util::SocketAddress& local,
                       const util::SocketAddress& peer, sip::TransportProtocol protocol) {
  std::array<uint8_t, Endpoint::kEntropySize> entropy{};
  entropy.fill(seed_byte);
  auto created = Endpoint::create(config, entropy);
  if (!created) throw std::invalid_argument(std::string(created.error().text()));
  auto bound = created->handle_input(
      endpoint::input::Bound{local,
                             protocol == sip::TransportProtocol::Udp ? std::nullopt : std::optional(peer),
                             EndpointPair::kTransport, protocol},
      Instant::origin());
  if (!bound) throw std::invalid_argument(bound.error().text());
  return std::move(*created);
}

}  // namespace

// Seed 0 gives state 1. A state of zero would stay zero through the xorshift and make every roll
// 0. Side A must be pushed first, since at() takes index 0 for it.
EndpointPair::EndpointPair(LinkConditions link, endpoint::EndpointConfig a_config, endpoint::EndpointConfig b_config)
    : link_(link), rng_state_(link.seed * 0x9E3779B97F4A7C15ULL + 1) {
  endpoints_.push_back(make_endpoint(a_config, 0xA1, address(Side::A), address(Side::B), link.protocol));
  endpoints_.push_back(make_endpoint(b_config, 0xB2, address(Side::B), address(Side::A), link.protocol));
  on_deadline = [](Side, Endpoint& endpoint, Instant now) { endpoint.handle_timeout(now); };
}

util::SocketAddress EndpointPair::address(Side side) {
  return *util::SocketAddress::parse(side == Side::A ? "192.0.2.1:5060" : "192.0.2.2:5060");
}

endpoint::RequestTarget EndpointPair::target_of(Side side) {
  return {address(side), std::nullopt, kTransport, sip::TransportProtocol::Udp};
}

uint32_t EndpointPair::roll() {
  // xorshift64*: fixed by the seed, independent of the library's generators.
  rng_state_ ^= rng_state_ >> 12;
  rng_state_ ^= rng_state_ << 25;
  rng_state_ ^= rng_state_ >> 27;
  // The high 32 bits modulo 100 give 0 to 99, so a chance of 0 never hits and one of 100 hits each
  // time.
  return static_cast<uint32_t>(((rng_state_ * 0x2545F4914F6CDD1DULL) >> 32) % 100);
}

void EndpointPair::collect() {
  for (Side from : {Side::A, Side::B}) {
    while (auto transmit = at(from).poll_transmit()) {
      wire_.push_back(WireDatagram{from, now_, *transmit});
      Side to = other(from);
      if (transmit->destination != address(to)) {
        ++undeliverable_;
        continue;
      }
      if (roll() < link_.loss_percent) {
        ++lost_;
        continue;
      }
      uint32_t copies = roll() < link_.duplicate_percent ? 2 : 1;
      // Drawn once per datagram, so both copies of a duplicate fall due together: with the default
      // 5 ms delay, a held back one arrives after 20 ms.
      util::Duration delay = roll() < link_.reorder_percent ? link_.delay.saturating_mul(4) : link_.delay;
      for (uint32_t i = 0; i < copies; ++i) {
        in_flight_.push_back(InFlight{now_.saturating_add(delay), next_order_++, to, *transmit});
      }
    }
  }
}

void EndpointPair::deliver(const InFlight& datagram) {
  Side from = other(datagram.to);
  util::SocketAddress source = datagram.transmit.source ? *datagram.transmit.source : address(from);
  Endpoint& receiver = at(datagram.to);
  if (link_.protocol == sip::TransportProtocol::Udp) {
    (void)receiver.handle_input(
        endpoint::input::Datagram{source, address(datagram.to), *datagram.transmit.bytes, kTransport}, now_);
  } else {
    (void)receiver.handle_input(endpoint::input::Stream{*datagram.transmit.bytes, kTransport}, now_);
  }
  if (on_input) on_input(datagram.to, receiver, now_);
}

void EndpointPair::inject(Side to, std::string_view bytes) {
  Endpoint& receiver = at(to);
  if (link_.protocol == sip::TransportProtocol::Udp) {
    (void)receiver.handle_input(endpoint::input::Datagram{address(other(to)), address(to), bytes, kTransport}, now_);
  } else {
    (void)receiver.handle_input(endpoint::input::Stream{bytes, kTransport}, now_);
  }
  if (on_input) on_input(to, receiver, now_);
  collect();
  drain_events();
}

bool EndpointPair::step(Instant limit) {
  collect();
  drain_events();
  std::optional<Instant> next;
  auto consider = [&next](std::optional<Instant> when) {
    if (when && (!next || *when < *next)) next = when;
  };
  for (const auto& datagram : in_flight_) consider(datagram.due);
  consider(a().poll_timeout());
  consider(b().poll_timeout());
  if (!next || *next > limit) return false;
  if (*next > now_) now_ = *next;

  // Datagrams due now, in the order they were put on the link.
  std::vector<InFlight> due;
  // Due datagrams leave in_flight_ before the first is delivered, because on_input may call
  // inject() or collect(), which append to that vector and would upset a loop over it.
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    if (it->due <= now_) {
      due.push_back(std::move(*it));
      it = in_flight_.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(due.begin(), due.end(), [](const InFlight& x, const InFlight& y) {
    return x.due != y.due ? x.due < y.due : x.order < y.order;
  });
  for (const auto& datagram : due) deliver(datagram);
  for (Side side : {Side::A, Side::B}) {
    // Asked again after the deliveries, which may have moved or cleared the deadline that set this
    // step's time.
    auto deadline = at(side).poll_timeout();
    if (deadline && *deadline <= now_ && on_deadline) on_deadline(side, at(side), now_);
  }
  collect();
  drain_events();
  return true;
}

void EndpointPair::run_until(Instant limit) {
  // A guard against a deadline that firing never clears.
  for (int steps = 0; steps < 100000 && step(limit); ++steps) {
  }
  // The clock reaches the limit even when nothing is due on the way.
  if (now_ < limit) now_ = limit;
}

void EndpointPair::drain_events() {
  for (Side side : {Side::A, Side::B}) {
    while (auto event = at(side).poll_event()) events_[static_cast<int>(side)].push_back(std::move(*event));
  }
}

const std::vector<EndpointEvent>& EndpointPair::events(Side side) {
  drain_events();
  return events_[static_cast<int>(side)];
}

std::vector<EndpointEvent> EndpointPair::take_events(Side side) {
  drain_events();
  return std::exchange(events_[static_cast<int>(side)], {});
}

}  // namespace tavrin::test
