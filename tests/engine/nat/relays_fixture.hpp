// A stack's relays joined to a scripted TURN server on virtual time: the
// relays' messages are read back, the server's answers fed in, and the
// events taken, so that the relay tests state only what they check.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "engine/nat/stack_relays.hpp"
#include "nat/turn_test_server.hpp"

namespace tavrin::engine::testing {

using nat::testing::TestServer;
using test::addr;
using test::at_ms;

inline const util::SocketAddress kTurnServer = addr("192.0.2.50:3478");
inline const util::SocketAddress kMedia = addr("10.0.0.1:4000");
inline const util::SocketAddress kPeer = addr("198.51.100.20:7000");

inline std::array<uint8_t, 32> test_seed(uint8_t first) {
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(first + i);
  return seed;
}

inline StackRelays make_relays(bool over_stream = false, const util::SocketAddress& server = kTurnServer) {
  const std::string_view password = "wonderland";
  return StackRelays(server, "alice",
                     std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()), over_stream,
                     test_seed(1));
}

// The STUN method and class of a message, or none for anything else.
struct MessageKind {
  uint16_t method = 0;
  nat::StunClass stun_class = nat::StunClass::Request;
  friend bool operator==(const MessageKind&, const MessageKind&) = default;
};
inline std::optional<MessageKind> kind_of(const std::vector<uint8_t>& bytes) {
  const auto message = nat::StunMessage::parse_exact(bytes);
  if (!message) return std::nullopt;
  return MessageKind{message->method(), message->stun_class()};
}
inline bool is_request(const std::vector<uint8_t>& bytes, uint16_t method) {
  return kind_of(bytes) == MessageKind{method, nat::StunClass::Request};
}
// The LIFETIME a request carries.
inline std::optional<uint32_t> lifetime_of(const std::vector<uint8_t>& bytes) {
  const auto message = nat::StunMessage::parse_exact(bytes);
  if (!message) return std::nullopt;
  const auto value = message->attribute(nat::stun_attr::Lifetime);
  if (!value || value->size() != 4) return std::nullopt;
  return uint32_t{(*value)[0]} << 24 | uint32_t{(*value)[1]} << 16 | uint32_t{(*value)[2]} << 8 | (*value)[3];
}

inline std::vector<RelayTransmit> sent(StackRelays& relays) {
  std::vector<RelayTransmit> out;
  while (auto transmit = relays.pop_transmit()) out.push_back(std::move(*transmit));
  return out;
}
inline std::vector<nat::RelayOutcome> events(StackRelays& relays) {
  std::vector<nat::RelayOutcome> out;
  while (auto event = relays.pop_event()) out.push_back(std::move(*event));
  return out;
}

// A stream frame as the server writes it: a STUN message is its own frame.
struct Link {
  explicit Link(StackRelays& r, bool stream = false) : relays(r), over_stream(stream) {}
  StackRelays& relays;
  TestServer server;
  bool over_stream = false;

  // Hands the server's answer to the relays from the server's address (or
  // as stream bytes); whether the relays took it.
  bool deliver(const util::SocketAddress& socket, const std::vector<uint8_t>& answer, util::Instant now) {
    if (over_stream) return !relays.receive_stream_bytes(socket, answer, now).has_value();
    return relays.receive_datagram(socket, kTurnServer, answer, now);
  }

  // The socket's Allocate, challenged once and then answered with success,
  // all at `now`; the Allocated event is left queued.
  void allocate(const util::SocketAddress& socket, util::Instant now) {
    relays.start_allocation(socket, now);
    auto first = sent(relays);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(is_request(first[0].payload, nat::stun_method::Allocate));
    deliver(socket, server.challenge(first[0].payload, 401), now);
    auto second = sent(relays);
    ASSERT_EQ(second.size(), 1u);
    deliver(socket, server.allocated(second[0].payload), now);
    ASSERT_FALSE(relays.relay_waiting(socket));
  }

  // Runs the relays from deadline to deadline until `end`, answering every
  // request with success (a Refresh with LIFETIME 600) a millisecond later;
  // what was sent, with when.
  struct Sent {
    util::Instant at;
    RelayTransmit transmit;
  };
  std::vector<Sent> run_until(util::Instant end) {
    std::vector<Sent> out;
    for (int guard = 0; guard < 100000; ++guard) {
      const auto next = relays.earliest_deadline();
      if (!next || *next > end) break;
      relays.handle_timeouts(*next);
      answer(*next, out);
    }
    return out;
  }
  void answer(util::Instant now, std::vector<Sent>& out) {
    for (auto& transmit : sent(relays)) {
      const auto kind = kind_of(transmit.payload);
      if (kind && kind->stun_class == nat::StunClass::Request) {
        const auto reply = kind->method == nat::stun_method::Refresh
                               ? server.success(transmit.payload,
                                                [](nat::StunWriter& w, const nat::StunMessage&) {
                                                  TestServer::add_lifetime(w, 600);
                                                })
                               : server.success(transmit.payload);
        deliver(transmit.source, reply, now.saturating_add(util::Duration::from_millis(1)));
      }
      out.push_back({now, std::move(transmit)});
    }
  }
};

}  // namespace tavrin::engine::testing
