// coturn's turnserver answers our STUN Binding requests on loopback: the
// Binding client learns the socket's address from the XOR-MAPPED-ADDRESS of
// an answer whose FINGERPRINT verifies; against a server that wants
// long-term credentials the client stops at the 401, and a request carrying
// USERNAME, REALM, NONCE and MESSAGE-INTEGRITY under the long-term key gets
// an answer whose MESSAGE-INTEGRITY verifies under the same key.
#include <gtest/gtest.h>

#include <string>

#include "coturn_peer.hpp"
#include "nat/stun_binding_client.hpp"
#include "nat/stun_credentials.hpp"
#include "nat/stun_writer.hpp"
#include "support/peer_programs.hpp"
#include "support/udp_socket.hpp"

namespace tavrin::test {
namespace {

using nat::BindingOutcome;
using util::Duration;

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

nat::StunTransactionId id_of(uint8_t first) {
  nat::StunTransactionId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(first + 17 * i);
  return id;
}

struct Transaction {
  BindingOutcome outcome;
  std::vector<uint8_t> answer;  // the last datagram the server sent
  uint32_t transmissions = 0;
};

// Drives one Binding transaction over the socket until it ends, sending what
// the client asks for and giving it every datagram and due time-out.
Transaction run(nat::StunBindingClient& client, UdpSocket& socket, const util::SocketAddress& server, uint8_t id) {
  Transaction result;
  BindingOutcome outcome = client.start(id_of(id), util::monotonic_now());
  for (int step = 0; step < 100; ++step) {
    if (outcome.kind == BindingOutcome::Kind::Send) socket.send_to(client.request_bytes(), server);
    if (outcome.kind == BindingOutcome::Kind::Mapped || outcome.kind == BindingOutcome::Kind::Failed) break;
    const util::Instant now = util::monotonic_now();
    const auto deadline = client.deadline();
    if (!deadline) break;
    if (auto datagram = socket.receive(deadline->saturating_since(now))) {
      result.answer = datagram->bytes;
      outcome = client.receive(datagram->bytes);
    } else {
      outcome = client.handle_timeout(util::monotonic_now());
    }
  }
  result.outcome = outcome;
  result.transmissions = client.transmissions();
  return result;
}

std::vector<uint8_t> round_trip(UdpSocket& socket, const util::SocketAddress& server, const std::vector<uint8_t>& request,
                                const nat::StunTransactionId& id) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    socket.send_to(request, server);
    while (auto datagram = socket.receive(Duration::from_millis(500))) {
      const auto parsed = nat::StunMessage::parse_exact(datagram->bytes);
      if (parsed && parsed->transaction_id() == id) return datagram->bytes;
    }
  }
  return {};
}

TEST(CoturnStun, BindingClientLearnsTheMappedAddress) {
  TAVRIN_REQUIRE_PROGRAM("turnserver", "coturn");
  CoturnPeer coturn(false);
  ASSERT_TRUE(coturn.error().empty()) << coturn.error();
  UdpSocket socket(*util::SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(socket.bound());

  nat::StunBindingClient client({Duration::from_millis(500), 4, 4, true});
  const Transaction t = run(client, socket, coturn.address(), 1);
  ASSERT_EQ(t.outcome.kind, BindingOutcome::Kind::Mapped) << coturn.log_tail();
  EXPECT_EQ(t.outcome.mapped, socket.local());
  EXPECT_EQ(client.mapped(), socket.local());

  const auto answer = nat::StunMessage::parse_exact(t.answer);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->stun_class(), nat::StunClass::SuccessResponse);
  EXPECT_EQ(answer->xor_mapped_address(), socket.local());
  EXPECT_EQ(answer->verify_fingerprint(), nat::IntegrityCheck::Valid);
}

TEST(CoturnStun, LongTermCredentials) {
  TAVRIN_REQUIRE_PROGRAM("turnserver", "coturn");
  CoturnPeer coturn(true);
  ASSERT_TRUE(coturn.error().empty()) << coturn.error();
  UdpSocket socket(*util::SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(socket.bound());

  // The Binding client sends no credentials: the 401 ends its transaction.
  nat::StunBindingClient client({Duration::from_millis(500), 4, 4, true});
  const Transaction refused = run(client, socket, coturn.address(), 2);
  ASSERT_EQ(refused.outcome.kind, BindingOutcome::Kind::Failed) << coturn.log_tail();
  EXPECT_EQ(refused.outcome.failure.kind, nat::BindingFailure::Kind::CredentialsRefused);
  const auto challenge = nat::StunMessage::parse_exact(refused.answer);
  ASSERT_TRUE(challenge.has_value());
  const auto realm = challenge->attribute(nat::stun_attr::Realm);
  const auto nonce = challenge->attribute(nat::stun_attr::Nonce);
  ASSERT_TRUE(realm.has_value() && nonce.has_value());
  EXPECT_EQ(std::string(realm->begin(), realm->end()), CoturnPeer::kRealm);

  // The same request with USERNAME, REALM, NONCE, MESSAGE-INTEGRITY under the
  // long-term key, and FINGERPRINT; and once with a wrong password.
  const std::string realm_text(realm->begin(), realm->end());
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right ? "right password" : "wrong password");
    const nat::StunLongTermKey key =
        nat::stun_long_term_key(CoturnPeer::kUser, realm_text, bytes_of(right ? CoturnPeer::kPassword : "wrong"), false);
    const auto id = id_of(right ? 3 : 4);
    nat::StunWriter w(nat::StunClass::Request, nat::stun_method::Binding, id);
    ASSERT_TRUE(w.add_attribute(nat::stun_attr::Username, bytes_of(CoturnPeer::kUser)).has_value());
    ASSERT_TRUE(w.add_attribute(nat::stun_attr::Realm, *realm).has_value());
    ASSERT_TRUE(w.add_attribute(nat::stun_attr::Nonce, *nonce).has_value());
    ASSERT_TRUE(w.add_message_integrity(key.bytes()).has_value());
    ASSERT_TRUE(w.add_fingerprint().has_value());
    const auto answer_bytes = round_trip(socket, coturn.address(), std::move(w).take(), id);
    const auto answer = nat::StunMessage::parse_exact(answer_bytes);
    ASSERT_TRUE(answer.has_value()) << coturn.log_tail();
    EXPECT_EQ(answer->verify_fingerprint(), nat::IntegrityCheck::Valid);
    if (right) {
      ASSERT_EQ(answer->stun_class(), nat::StunClass::SuccessResponse) << coturn.log_tail();
      EXPECT_EQ(answer->xor_mapped_address(), socket.local());
      EXPECT_TRUE(answer->verify_long_term(key.bytes()));
      const nat::StunLongTermKey other = nat::stun_long_term_key(CoturnPeer::kUser, realm_text, bytes_of("wrong"), false);
      EXPECT_FALSE(answer->verify_long_term(other.bytes()));
    } else {
      ASSERT_EQ(answer->stun_class(), nat::StunClass::ErrorResponse);
      ASSERT_TRUE(answer->error_code().has_value());
      EXPECT_EQ(answer->error_code()->code, 401);
    }
  }
}

}  // namespace
}  // namespace tavrin::test
