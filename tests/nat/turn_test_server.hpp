// A scripted TURN server for client tests: it reads the client's requests
// and writes the answers a test asks for (challenges, successes with the
// attributes given, error responses), with the long-term integrity of the
// credentials it was told, so that tests drive a TurnClient on virtual time
// without sockets. It can misbehave on purpose (wrong key, wrong
// fingerprint, wrong method).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nat/stun_credentials.hpp"
#include "nat/stun_writer.hpp"
#include "nat/turn_client.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::nat::testing {

using test::addr;
using test::at_ms;

inline std::span<const uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline StunTransactionId id_number(uint32_t n) {
  return {0x54, 0x55, 0x52, 0x4e, 0, 0, 0, 0, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

// Keeps the client's pool full with ids it numbers in order.
struct IdSource {
  uint32_t next = 1;
  void top_up(TurnClient& client) {
    while (client.transaction_ids_wanted() > 0) client.supply_transaction_id(id_number(next++));
  }
};

inline TurnClientConfig config_with_credentials(bool over_stream = false) {
  TurnClientConfig config;
  config.credentials = TurnCredentials{"alice", util::SecretBuffer(std::string_view("wonderland"))};
  config.over_stream = over_stream;
  return config;
}

struct TestServer {
  std::string realm = "turn.example";
  std::string nonce = "nonce-0001";
  bool sha256 = false;  // the key the client is expected to use
  std::optional<std::vector<uint8_t>> wrong_key;

  std::vector<uint8_t> key() const {
    if (wrong_key) return *wrong_key;
    const auto k = stun_long_term_key("alice", realm, text_bytes("wonderland"), sha256);
    return {k.bytes().begin(), k.bytes().end()};
  }

  // Adds attributes to an answer.
  using Fill = std::function<void(StunWriter&, const StunMessage&)>;

  // An answer to `request`; `integrity` adds the integrity of the request's
  // kind with key().
  std::vector<uint8_t> answer(const std::vector<uint8_t>& request, StunClass answer_class, const Fill& fill,
                              bool integrity = true, std::optional<uint16_t> method = std::nullopt) const {
    const auto parsed = StunMessage::parse_exact(request);
    EXPECT_TRUE(parsed.has_value());
    StunWriter w(answer_class, method.value_or(parsed->method()), parsed->transaction_id());
    if (fill) fill(w, *parsed);
    if (integrity) {
      const auto k = key();
      if (parsed->attribute(stun_attr::MessageIntegritySha256) || parsed->first_integrity() == StunIntegrityKind::Sha256) {
        EXPECT_TRUE(w.add_message_integrity_sha256(k).has_value());
      } else {
        EXPECT_TRUE(w.add_message_integrity(k).has_value());
      }
    }
    EXPECT_TRUE(w.add_fingerprint().has_value());
    return std::move(w).take();
  }

  // A 401 or 438 with REALM, NONCE and, when given, PASSWORD-ALGORITHMS.
  std::vector<uint8_t> challenge(const std::vector<uint8_t>& request, uint16_t code,
                                 std::optional<std::vector<uint8_t>> algorithms = std::nullopt) const {
    return answer(
        request, StunClass::ErrorResponse,
        [&](StunWriter& w, const StunMessage&) {
          EXPECT_TRUE(w.add_error_code(code, code == 401 ? "Unauthorized" : "Stale Nonce").has_value());
          EXPECT_TRUE(w.add_attribute(stun_attr::Realm, text_bytes(realm)).has_value());
          EXPECT_TRUE(w.add_attribute(stun_attr::Nonce, text_bytes(nonce)).has_value());
          if (algorithms) {
            EXPECT_TRUE(w.add_attribute(stun_attr::PasswordAlgorithms, *algorithms).has_value());
          }
        },
        false);
  }

  std::vector<uint8_t> error(const std::vector<uint8_t>& request, uint16_t code, const Fill& more = {}) const {
    return answer(request, StunClass::ErrorResponse, [&](StunWriter& w, const StunMessage& m) {
      EXPECT_TRUE(w.add_error_code(code, "Refused").has_value());
      if (more) more(w, m);
    });
  }

  std::vector<uint8_t> success(const std::vector<uint8_t>& request, const Fill& fill = {}) const {
    return answer(request, StunClass::SuccessResponse, fill);
  }

  // The usual Allocate success: one relayed address, the mapped one, and
  // LIFETIME when given.
  std::vector<uint8_t> allocated(const std::vector<uint8_t>& request, std::optional<uint32_t> lifetime = 600) const {
    return success(request, [&](StunWriter& w, const StunMessage&) {
      EXPECT_TRUE(w.add_xor_address(stun_attr::XorRelayedAddress, addr("198.51.100.7:50000")).has_value());
      EXPECT_TRUE(w.add_xor_address(stun_attr::XorMappedAddress, addr("203.0.113.9:6002")).has_value());
      if (lifetime) add_lifetime(w, *lifetime);
    });
  }

  static void add_lifetime(StunWriter& w, uint32_t lifetime) {
    const uint8_t v[4] = {static_cast<uint8_t>(lifetime >> 24), static_cast<uint8_t>(lifetime >> 16),
                          static_cast<uint8_t>(lifetime >> 8), static_cast<uint8_t>(lifetime)};
    EXPECT_TRUE(w.add_attribute(stun_attr::Lifetime, v).has_value());
  }
};

// Every message the client queued, oldest first.
inline std::vector<std::vector<uint8_t>> drain(TurnClient& client) {
  std::vector<std::vector<uint8_t>> out;
  while (auto bytes = client.pop_transmit()) out.push_back(std::move(*bytes));
  return out;
}

inline std::vector<TurnEvent> events(TurnClient& client) {
  std::vector<TurnEvent> out;
  while (auto event = client.pop_event()) out.push_back(std::move(*event));
  return out;
}

// The one message the client queued.
inline std::vector<uint8_t> only(TurnClient& client) {
  auto sent = drain(client);
  EXPECT_EQ(sent.size(), 1u);
  return sent.empty() ? std::vector<uint8_t>{} : sent.back();
}

// A client with credentials taken through 401 and an Allocate success
// (LIFETIME 600) at instant 0; its events are drained.
inline TurnClient allocated_client(TestServer& server, IdSource& ids, bool over_stream = false) {
  TurnClient client(config_with_credentials(over_stream));
  ids.top_up(client);
  EXPECT_TRUE(client.allocate(at_ms(0)).has_value());
  const auto first = only(client);
  client.receive(server.challenge(first, 401), at_ms(0));
  ids.top_up(client);
  const auto second = only(client);
  client.receive(server.allocated(second), at_ms(0));
  EXPECT_EQ(client.state(), TurnClientState::Allocated);
  events(client);
  return client;
}

}  // namespace tavrin::nat::testing
