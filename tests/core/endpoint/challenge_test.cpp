// Answering challenges at the endpoint: the events a 401 or 407 queues, the
// request written again with credentials (new CSeq, branch and fields), the
// chain limit of three answers, refusals of an answer already given,
// declining, and the user agent's queries. The retry is started here as the
// send path starts it: a new client transaction for the rewritten request.
#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <string>
#include <vector>

#include "core/endpoint/endpoint.hpp"
#include "core/sip/sequence_values.hpp"
#include "core/sip/via.hpp"
#include "support/sip_text.hpp"

namespace tavrin::endpoint {
namespace {

using util::SocketAddress;

SocketAddress addr(const char* text) { return *SocketAddress::parse(text); }
util::Instant at_ms(uint64_t ms) { return util::Instant::from_offset(util::Duration::from_millis(ms)); }

constexpr TransportId kUdp = 1;
constexpr TransportId kTls = 2;
const SocketAddress kRegistrar = addr("198.51.100.7:5060");
const SocketAddress kTlsRegistrar = addr("198.51.100.7:5061");

sip::RawMessage parse(const std::string& text) { return test::parse_message(text); }

sip::RawMessage response_to(const sip::RawMessage& request, int status, const std::string& fields) {
  std::string text = "SIP/2.0 " + std::to_string(status) + " Challenge\r\n";
  for (const sip::HeaderField& field : request.headers()) {
    std::string_view name = request.name_of(field);
    if (name == "Via" || name == "From" || name == "Call-ID" || name == "CSeq") {
      text += std::string(name) + ": " + std::string(request.value_of(field)) + "\r\n";
    }
  }
  return parse(text + "To: <sip:alice@example.com>;tag=srv\r\n" + fields + "Content-Length: 0\r\n\r\n");
}

std::string digest(std::string_view nonce, std::string_view extra = "", bool proxy = false,
                   std::string_view realm = "example.com") {
  return std::string(proxy ? "Proxy-Authenticate" : "WWW-Authenticate") + ": Digest realm=\"" + std::string(realm) +
         "\", nonce=\"" + std::string(nonce) + "\", qop=\"auth\", algorithm=MD5" + std::string(extra) + "\r\n";
}

struct Fixture {
  Endpoint endpoint = make();
  auth::Credentials alice = auth::Credentials::create("alice", std::string_view("secret"));

  static Endpoint make() {
    std::array<uint8_t, 32> entropy{};
    auto endpoint = Endpoint::create(EndpointConfig{}, entropy);
    EXPECT_TRUE(endpoint->handle_input(
        input::Bound{addr("192.0.2.10:5060"), std::nullopt, kUdp, sip::TransportProtocol::Udp}, at_ms(0)));
    EXPECT_TRUE(endpoint->handle_input(
        input::Bound{addr("192.0.2.10:40000"), kTlsRegistrar, kTls, sip::TransportProtocol::Tls}, at_ms(0)));
    return std::move(*endpoint);
  }

  RequestTarget target(bool tls = false) const {
    return tls ? RequestTarget{kTlsRegistrar, std::nullopt, kTls, sip::TransportProtocol::Tls}
               : RequestTarget{kRegistrar, std::nullopt, kUdp, sip::TransportProtocol::Udp};
  }

  // A REGISTER sent as the start of a chain.
  TransactionId send_register(bool tls = false) {
    auto request = parse(
        "REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKfirst\r\n"
        "Max-Forwards: 70\r\nFrom: <sip:alice@example.com>;tag=a1\r\nTo: <sip:alice@example.com>\r\n"
        "Call-ID: reg-1\r\nCSeq: 7 REGISTER\r\nContact: <sip:alice@192.0.2.10>\r\nExpires: 600\r\n"
        "Content-Length: 0\r\n\r\n");
    auto started = endpoint.start_non_invite_client(request, target(tls), at_ms(1));
    EXPECT_TRUE(started);
    return started->id;
  }

  const sip::RawMessage& request_of(TransactionId id) { return *endpoint.transactions().request(id); }

  // The transaction ends with `response`; response handling hands it over.
  void challenge(TransactionId id, const std::string& fields, int status = 401, bool tls = false) {
    endpoint.answer_challenge(id, response_to(request_of(id), status, fields), request_of(id), target(tls));
  }

  // What send_with_credentials does: rewrite, start, settle.
  std::expected<TransactionId, AnswerError> resend(TransactionId id, const auth::Credentials& credentials) {
    auto resend = endpoint.prepare_credential_resend(id, credentials, at_ms(5));
    if (!resend) return std::unexpected(resend.error());
    auto started = endpoint.start_non_invite_client(resend->request, resend->target, at_ms(5));
    EXPECT_TRUE(started);
    endpoint.complete_credential_resend(*resend, started->id);
    return started->id;
  }

  std::vector<EndpointEvent> events() {
    std::vector<EndpointEvent> out;
    while (auto event = endpoint.poll_event()) out.push_back(std::move(*event));
    return out;
  }
};

std::string authorization(const sip::RawMessage& request, sip::HeaderKind kind = sip::HeaderKind::Authorization) {
  return std::string(sip::first_header_value(request, kind).value_or("<none>"));
}

TEST(Challenges, RegisterAnsweredOnce) {
  Fixture f;
  TransactionId first = f.send_register();
  f.challenge(first, digest("n1"));
  auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  auto* challenged = std::get_if<events::Challenged>(&events[0]);
  ASSERT_NE(challenged, nullptr);
  EXPECT_EQ(challenged->transaction, first);
  EXPECT_EQ(*challenged->realm, "example.com");
  EXPECT_FALSE(challenged->proxy);
  EXPECT_EQ(challenged->algorithm, auth::DigestAlgorithm::Md5);
  EXPECT_FALSE(challenged->stale);

  auto second = f.resend(first, f.alice);
  ASSERT_TRUE(second) << second.error().text();
  const sip::RawMessage& sent = f.request_of(*second);
  EXPECT_EQ(sent.cseq()->number, 8u);
  EXPECT_EQ(sent.request_uri_text(), "sip:example.com");
  EXPECT_EQ(sent.header(sip::HeaderKind::Expires), "600");
  EXPECT_EQ(sent.header(sip::HeaderKind::CallId), "reg-1");
  auto via = sip::first_header_value(sent, sip::HeaderKind::Via);
  ASSERT_TRUE(via);
  EXPECT_EQ(via->find("z9hG4bKfirst"), std::string_view::npos) << "a new branch";
  const std::string field = authorization(sent);
  EXPECT_TRUE(std::regex_search(field, std::regex("nc=00000001, cnonce=\"[0-9a-f]{32}\""))) << field;
  EXPECT_NE(field.find("username=\"alice\", realm=\"example.com\", nonce=\"n1\", uri=\"sip:example.com\""),
            std::string::npos);
  EXPECT_EQ(f.endpoint.prepare_credential_resend(first, f.alice, at_ms(6)).error(),
            AnswerError::of(AnswerError::NotChallenged))
      << "a pending challenge is answered once";
}

TEST(Challenges, ChainAnswersThreeAndDeclinesTheFourth) {
  Fixture f;
  TransactionId id = f.send_register();
  for (int round = 1; round <= 3; ++round) {
    f.challenge(id, digest("fresh" + std::to_string(round)));
    ASSERT_EQ(f.events().size(), 1u) << round;
    auto next = f.resend(id, f.alice);
    ASSERT_TRUE(next) << round;
    EXPECT_EQ(f.request_of(*next).cseq()->number, 7u + round);
    EXPECT_NE(authorization(f.request_of(*next)).find("nc=00000001"), std::string::npos) << "new nonce, count 1";
    id = *next;
  }
  f.challenge(id, digest("fresh4"));
  EXPECT_TRUE(f.events().empty());
  EXPECT_EQ(f.endpoint.prepare_credential_resend(id, f.alice, at_ms(9)).error(),
            AnswerError::of(AnswerError::NotChallenged));
  const auth::ChallengeTarget& cached = f.endpoint.challenge_cache().targets().front();
  EXPECT_TRUE(cached.digests[0].declined);
}

TEST(Challenges, TheSameNonceIsNotAnsweredAgainUnlessStale) {
  Fixture f;
  TransactionId first = f.send_register();
  f.challenge(first, digest("n1"));
  f.events();
  TransactionId second = *f.resend(first, f.alice);
  // stale=true with the same nonce: answered again with the next count.
  f.challenge(second, digest("n1", ", stale=true"));
  ASSERT_EQ(f.events().size(), 1u);
  TransactionId third = *f.resend(second, f.alice);
  EXPECT_NE(authorization(f.request_of(third)).find("nonce=\"n1\""), std::string::npos);
  EXPECT_NE(authorization(f.request_of(third)).find("nc=00000002"), std::string::npos);
  // The same nonce without stale refuses the answer just given: no event, the realm declined.
  f.challenge(third, digest("n1"));
  EXPECT_TRUE(f.events().empty());
  EXPECT_FALSE(f.endpoint.challenge_info(third));
  EXPECT_TRUE(f.endpoint.challenge_cache().targets().front().digests[0].declined);
}

TEST(Challenges, ProxyRealmsDeclineAndInfo) {
  Fixture f;
  TransactionId id = f.send_register();
  EXPECT_FALSE(f.endpoint.decline_challenge(id));
  f.challenge(id, digest("p1", "", true, "proxy-a") + digest("p2", "", true, "proxy-b") + digest("p3", "", true, "proxy-a"),
              407);
  EXPECT_EQ(f.events().size(), 2u);
  auto info = f.endpoint.challenge_info(id);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->realms.size(), 2u);
  EXPECT_EQ(*info->realms[0], "proxy-a");
  EXPECT_EQ(*info->realms[1], "proxy-b");
  EXPECT_TRUE(info->proxy);
  EXPECT_EQ(info->destination, kRegistrar);
  EXPECT_TRUE(f.endpoint.decline_challenge(id));
  EXPECT_FALSE(f.endpoint.challenge_info(id));
  for (const auto& record : f.endpoint.challenge_cache().targets().front().digests) EXPECT_TRUE(record.declined);
}

TEST(Challenges, BearerTokensGoOnlyOverTls) {
  const std::string bearer = "WWW-Authenticate: Bearer realm=\"example.com\", authz_server=\"https://as.example\"\r\n";
  auth::Credentials token = *auth::AccessToken::create("tok-1");

  // Over UDP the token is never written: nothing answers a Bearer challenge alone.
  Fixture udp;
  TransactionId plain = udp.send_register();
  udp.challenge(plain, bearer);
  EXPECT_EQ(udp.events().size(), 1u);
  EXPECT_EQ(udp.endpoint.prepare_credential_resend(plain, token, at_ms(5)).error(),
            AnswerError::of(AnswerError::NoCredentials));

  Fixture f;
  TransactionId id = f.send_register(true);
  f.challenge(id, bearer + digest("n1"), 401, true);
  auto events = f.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<events::TokenChallenged>(events[0])) << "TokenChallenged before Challenged";
  EXPECT_TRUE(std::holds_alternative<events::Challenged>(events[1]));
  EXPECT_EQ(*std::get<events::TokenChallenged>(events[0]).challenge.authz_server, "https://as.example");
  // A token the server has not refused: no new token is asked for.
  EXPECT_FALSE(f.endpoint.token_challenge(id, &token));
  ASSERT_TRUE(f.endpoint.token_challenge(id, nullptr));
  auto next = f.resend(id, token);
  ASSERT_TRUE(next);
  EXPECT_EQ(authorization(f.request_of(*next)), "Bearer tok-1");
  // The server refuses tok-1: now the application is asked for another.
  f.challenge(*next, bearer, 401, true);
  EXPECT_EQ(f.events().size(), 2u);
  auto asked = f.endpoint.token_challenge(*next, &token);
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked->realm, "example.com");
}

}  // namespace
}  // namespace tavrin::endpoint
