// Digest authentication against kamailio as a challenging registrar (auth
// and auth_db over a text user table): MD5 and SHA-256 with qop "auth", MD5
// without qop (RFC 2069 form) and one-time nonces, over UDP and TCP. A
// socket driver runs the endpoint on loopback and answers each challenge
// with the account's credentials: every REGISTER gets 200 after exactly one
// challenge, the first and the refresh alike; a refresh that carries the
// credentials from the start gets 200 without a challenge (one more with
// one-time nonces, whose nonce cannot be used again).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/endpoint/endpoint.hpp"
#include "kamailio_peer.hpp"
#include "support/peer_programs.hpp"
#include "support/socket_driver.hpp"

namespace tavrin::endpoint {
namespace {

struct Variant {
  const char* name;
  std::vector<std::string> defines;
  auth::DigestAlgorithm algorithm;
  bool qop;
};

const Variant kVariants[] = {
    {"md5", {}, auth::DigestAlgorithm::Md5, true},
    {"sha256", {"WITH_SHA256"}, auth::DigestAlgorithm::Sha256, true},
    {"md5_rfc2069", {"WITH_NOQOP"}, auth::DigestAlgorithm::Md5, false},
    {"one_time_nonce", {"WITH_ONE_TIME_NONCE"}, auth::DigestAlgorithm::Md5, true},
};

struct Case {
  Variant variant;
  sip::TransportProtocol protocol;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.variant.name << (c.protocol == sip::TransportProtocol::Udp ? " over UDP" : " over TCP");
}

class KamailioAuth : public ::testing::TestWithParam<Case> {};

// One REGISTER and what became of it.
struct Outcome {
  std::optional<uint16_t> final_status;
  int challenges = 0;
  std::vector<std::string> authorizations;  // of the resends
  std::vector<std::string> errors;
};

TEST_P(KamailioAuth, RegisterIsAcceptedAfterOneChallengeEachTime) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  const Case& c = GetParam();
  test::KamailioPeer kamailio(c.variant.defines);
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();

  std::array<uint8_t, Endpoint::kEntropySize> entropy{};
  entropy.fill(0x5a);
  auto endpoint = Endpoint::create(EndpointConfig{}, entropy);
  ASSERT_TRUE(endpoint);
  test::SocketDriver driver(*endpoint);
  const TransportId transport = c.protocol == sip::TransportProtocol::Udp ? 1 : 2;
  auto local = c.protocol == sip::TransportProtocol::Udp
                   ? driver.bind_udp(transport, *util::SocketAddress::parse("127.0.0.1:0"))
                   : driver.connect_tcp(transport, kamailio.address());
  ASSERT_TRUE(local);

  const auth::Credentials alice = auth::Credentials::create("alice", std::string_view("alicepw"));
  Outcome outcome;
  driver.on_event = [&](EndpointEvent& event) {
    if (auto* challenged = std::get_if<events::Challenged>(&event)) {
      ++outcome.challenges;
      EXPECT_EQ(*challenged->realm, "sip.test");
      EXPECT_EQ(challenged->algorithm, c.variant.algorithm);
      auto sent = endpoint->send_with_credentials(challenged->transaction, alice, driver.now());
      if (!sent) {
        outcome.errors.push_back(sent.error().text());
        return;
      }
      const sip::RawMessage* request = endpoint->transactions().request(*sent);
      if (request != nullptr) {
        outcome.authorizations.emplace_back(request->header(sip::HeaderKind::Authorization).value_or(""));
      }
    } else if (auto* response = std::get_if<events::Response>(&event)) {
      if (response->status.value != 401) outcome.final_status = response->status.value;
    } else if (auto* failed = std::get_if<events::RequestFailed>(&event)) {
      outcome.errors.push_back("request failed, reason " + std::to_string(static_cast<int>(failed->reason)));
    }
  };

  auto call_id = std::make_shared<const std::string>("interop-auth-" + std::string(c.variant.name));
  for (uint32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round == 0 ? "first REGISTER" : round == 1 ? "refresh" : "refresh with credentials");
    outcome = Outcome{};
    sip::OutgoingRequest request(sip::Method::Register,
                                 *sip::SipUri::parse("sip:127.0.0.1:" + std::to_string(kamailio.address().port)),
                                 transport, kamailio.address());
    request = std::move(request)
                  .with_to("<sip:alice@sip.test>")
                  .with_from("<sip:alice@sip.test>")
                  .with_call_id(call_id)
                  .with_contact("<sip:alice@" + local->to_string() + ";transport=" +
                                (transport == 1 ? "udp" : "tcp") + ">")
                  .header(sip::HeaderKind::Expires, "60");
    request.first_cseq = 1 + 2 * round;  // each round takes two numbers: the REGISTER and its answer
    auto prepared = endpoint->prepare_request(request, round == 2 ? &alice : nullptr);
    ASSERT_TRUE(prepared) << prepared.error().text();
    ASSERT_TRUE(endpoint->send_request(true, prepared->message, prepared->target, std::nullopt, driver.now()));
    driver.run_until([&] { return outcome.final_status || !outcome.errors.empty(); }, util::Duration::from_secs(10));

    EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front();
    EXPECT_EQ(outcome.final_status, 200) << kamailio.log_tail();
    const bool one_time = c.variant.defines == std::vector<std::string>{"WITH_ONE_TIME_NONCE"};
    if (round == 2) {
      const std::string carried(prepared->message.header(sip::HeaderKind::Authorization).value_or(""));
      EXPECT_NE(carried.find("username=\"alice\""), std::string::npos) << carried;
      EXPECT_EQ(outcome.challenges, one_time ? 1 : 0);
      continue;
    }
    EXPECT_EQ(outcome.challenges, 1);
    ASSERT_EQ(outcome.authorizations.size(), 1u);
    const std::string& field = outcome.authorizations.front();
    EXPECT_NE(field.find("algorithm=" + std::string(auth::digest_algorithm_name(c.variant.algorithm))),
              std::string::npos)
        << field;
    // A refresh challenged with the nonce already answered (kamailio reuses a
    // nonce within its lifetime) counts on from it: nc 2.
    const std::string nc = "qop=auth, nc=0000000" + std::to_string(round + 1);
    const std::string first_nc = "qop=auth, nc=00000001";
    EXPECT_EQ(field.find(nc) != std::string::npos || field.find(first_nc) != std::string::npos, c.variant.qop)
        << field;
    if (round == 0 || one_time) {
      EXPECT_EQ(field.find(first_nc) != std::string::npos, c.variant.qop) << "a new nonce counts from 1: " << field;
    }
  }
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.variant.name) + (info.param.protocol == sip::TransportProtocol::Udp ? "_udp" : "_tcp");
}

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (const Variant& variant : kVariants) {
    cases.push_back({variant, sip::TransportProtocol::Udp});
    cases.push_back({variant, sip::TransportProtocol::Tcp});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Variants, KamailioAuth, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
}  // namespace tavrin::endpoint
