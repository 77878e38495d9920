// The caller verification of incoming calls: which policies verify, the
// verdicts of INVITEs without a usable Identity, a signed INVITE whose
// certificate the application hands in (verified, or refused with its
// code), the certificate that never comes, and the reading of Date.
#include <gtest/gtest.h>

#include <ctime>

#include "../stir/support/openssl_chains.hpp"
#include "incoming_support.hpp"
#include "ua/incoming_call_verification.hpp"
#include "ua/stir/identity_header.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;
using stir::test_support::OpensslChains;

AccountId account_with(UserAgent& agent, VerificationPolicy policy) {
  Account account = account_to();
  account.stir_verification = policy;
  return agent.add_account(std::move(account));
}

TEST(CallerVerification, PoliciesWithoutAUsableIdentity) {
  struct Case {
    const char* name;
    std::optional<VerificationPolicy> policy;  // none: a call of no account
    bool configured;                           // the application set STIR up, without anchors
    std::string identity;                      // an Identity line, or nothing
    // No verdict: the call is shown unverified. Else its response and whether it refused.
    std::optional<uint16_t> response;
    bool refused = false;
    const char* reason = "";
  };
  const std::vector<Case> cases = {
      {"no account, nothing configured", std::nullopt, false, "", std::nullopt},
      {"report, nothing configured", VerificationPolicy::Report, false, "", std::nullopt},
      {"report, no anchors", VerificationPolicy::Report, true, "", std::nullopt},
      {"off", VerificationPolicy::Off, true, "", std::nullopt},
      {"refuse without Identity", VerificationPolicy::Refuse, false, "", 428, true, "Use Identity Header"},
      {"refuse, Identity unreadable", VerificationPolicy::Refuse, true, "Identity: garbage\r\n", 438, true,
       "Invalid Identity Header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    if (c.policy) account_with(agent, *c.policy);
    if (c.configured) agent.stir_state().configure({}, util::Duration::zero(), 0, 1024, false);
    from_bob(agent, invite_text("verify", c.identity, kOffer), at_ms(0));
    auto events = drain_events(agent);
    auto verified = events_of<agent_events::CallerVerified>(events);
    auto shown = events_of<agent_events::IncomingCall>(events);
    auto sent = without_trying(drain_sent(agent));
    if (!c.response) {
      EXPECT_TRUE(verified.empty());
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_FALSE(shown[0].identity->verification);
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(verified.size(), 1u);
    EXPECT_EQ(verified[0].verification.response, c.response);
    EXPECT_EQ(verified[0].verification.refused, c.refused);
    ASSERT_TRUE(verified[0].verification.detail);
    EXPECT_TRUE(shown.empty());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message().status()->value, *c.response);
    EXPECT_EQ(sent[0].message().reason(), c.reason);
    auto ended = events_of<agent_events::CallEnded>(events);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].status, sip::StatusCode{*c.response});
    EXPECT_TRUE(agent.call_handles().empty());
  }
}

constexpr const char* kCertificateUrl = "https://cert.example/chain.pem";

// Bob's INVITE from +1 555 123 4567 to +1 555 765 4321, signed now with the
// leaf key of the openssl chains.
std::string signed_invite(std::string_view call_id, uint64_t now) {
  auto key = stir::load_stir_key(OpensslChains::read("leaf.key"), kCertificateUrl);
  EXPECT_TRUE(key.has_value());
  stir::PassportClaims claims;
  claims.orig = "15551234567";
  claims.dest = stir::PassportParty::of_tn("15557654321");
  claims.iat = now;
  claims.attest = Attestation::A;
  claims.origid = stir::parse_uuid("de305d54-75b4-431b-adb2-eb6b9e546014");
  auto identity = stir::sign_identity(*key, claims);
  EXPECT_TRUE(identity.has_value());
  std::string text = invite_text(call_id, "Identity: " + *identity + "\r\n", kOffer);
  auto swap = [&](std::string_view from, std::string_view to) { text.replace(text.find(from), from.size(), to); };
  swap("<sip:bob@example.com>", "<sip:+15551234567@example.com>");
  swap("To: <sip:alice@example.com>", "To: <sip:+15557654321@example.com>");
  return text;
}

struct Verifying {
  UserAgent agent = make_agent();
  uint64_t wall = static_cast<uint64_t>(std::time(nullptr));
  CallId call = 0;

  // The agent trusts the openssl root; bob's signed INVITE waits for its certificate.
  void invite(VerificationPolicy policy) {
    account_with(agent, policy);
    std::vector<stir::TrustAnchor> anchors;
    ASSERT_EQ(stir::load_trust_anchors(OpensslChains::read("root.pem"), anchors), 1u);
    agent.stir_state().configure(std::move(anchors), util::Duration::zero(), 0, 1024, false);
    agent.stir_state().wall_clock = std::pair{wall, at_ms(0)};
    from_bob(agent, signed_invite("signed", wall), at_ms(0));
    auto events = drain_events(agent);
    EXPECT_TRUE(events_of<agent_events::IncomingCall>(events).empty()) << "not before the verdict";
    auto wanted = events_of<agent_events::CertificateWanted>(events);
    ASSERT_EQ(wanted.size(), 1u);
    EXPECT_EQ(wanted[0].url, kCertificateUrl);
    call = wanted[0].call;
    EXPECT_TRUE(without_trying(drain_sent(agent)).empty());
  }
};

TEST(CallerVerification, ASignedInviteIsShownVerifiedOnceItsCertificateComes) {
  TAVRIN_REQUIRE_OPENSSL_CHAINS();
  Verifying v;
  ASSERT_NO_FATAL_FAILURE(v.invite(VerificationPolicy::Report));
  auto early = v.agent.ring(v.call, std::nullopt, at_ms(10));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "the call is incoming");

  ASSERT_TRUE(v.agent.stir_certificate(v.call, OpensslChains::read("chain.valid.pem"), at_ms(100)));
  auto events = drain_events(v.agent);
  auto verified = events_of<agent_events::CallerVerified>(events);
  ASSERT_EQ(verified.size(), 1u);
  const CallerVerification& verdict = verified[0].verification;
  EXPECT_EQ(verdict.outcome, VerificationOutcome::Valid);
  EXPECT_FALSE(verdict.failure);
  EXPECT_EQ(verdict.attestation, Attestation::A);
  EXPECT_EQ(verdict.orig, "15551234567");
  EXPECT_EQ(verdict.origid, "de305d54-75b4-431b-adb2-eb6b9e546014");
  EXPECT_EQ(verdict.certificate_url, kCertificateUrl);
  auto shown = events_of<agent_events::IncomingCall>(events);
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_TRUE(shown[0].identity && shown[0].identity->verification);
  EXPECT_EQ(shown[0].identity->verification->outcome, VerificationOutcome::Valid);
  EXPECT_EQ(v.agent.call(v.call)->identity, shown[0].identity);
  EXPECT_TRUE(without_trying(drain_sent(v.agent)).empty());
  EXPECT_TRUE(v.agent.ring(v.call, std::nullopt, at_ms(110)));
}

TEST(CallerVerification, ACertificateNoAnchorIssuedRefusesTheCall) {
  TAVRIN_REQUIRE_OPENSSL_CHAINS();
  Verifying v;
  ASSERT_NO_FATAL_FAILURE(v.invite(VerificationPolicy::Refuse));
  ASSERT_TRUE(v.agent.stir_certificate(v.call, OpensslChains::read("chain.wrong.pem"), at_ms(100)));
  auto events = drain_events(v.agent);
  auto verified = events_of<agent_events::CallerVerified>(events);
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_EQ(verified[0].verification.failure, VerificationFailure::Untrusted);
  EXPECT_TRUE(verified[0].verification.refused);
  EXPECT_TRUE(events_of<agent_events::IncomingCall>(events).empty());
  auto sent = without_trying(drain_sent(v.agent));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message().status()->value, 437);
  EXPECT_EQ(sent[0].message().reason(), "Unsupported Credential");
  EXPECT_EQ(events_of<agent_events::CallEnded>(events).size(), 1u);

  auto again = v.agent.stir_certificate(v.call, OpensslChains::read("chain.valid.pem"), at_ms(200));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "no such call");
}

TEST(CallerVerification, ACertificateThatNeverComesEndsTheWaitAfterFourSeconds) {
  TAVRIN_REQUIRE_OPENSSL_CHAINS();
  Verifying v;
  ASSERT_NO_FATAL_FAILURE(v.invite(VerificationPolicy::Refuse));
  EXPECT_LE(*v.agent.next_wakeup(), at_ms(4000));
  v.agent.tick(at_ms(3999));
  EXPECT_TRUE(events_of<agent_events::CallerVerified>(drain_events(v.agent)).empty());
  v.agent.tick(at_ms(4000));
  auto verified = events_of<agent_events::CallerVerified>(drain_events(v.agent));
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_EQ(verified[0].verification.failure, VerificationFailure::CertificateUnavailable);
  auto refused = responses_with(drain_sent(v.agent), 436);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].message().reason(), "Bad Identity Info");
}

TEST(CallerVerification, APassportForAnotherNumberIsReportedWithBothNumbers) {
  PendingIncomingCall call{std::nullopt, *sip::RawMessage::parse_owned(invite_text("x", "", "")), nullptr,
                           VerificationPolicy::Report, "15550000000", {{true, "15557654321"}}};
  stir::PassportVerdict verdict;
  verdict.orig = "15551234567";
  verdict.dest = stir::PassportParty::of_tn("15557654321");
  verdict.certificate_url = kCertificateUrl;
  CallerVerification result = identity_response(verdict, call);
  EXPECT_EQ(result.outcome, VerificationOutcome::Invalid);
  EXPECT_EQ(result.failure, VerificationFailure::OrigMismatch);
  EXPECT_EQ(result.response, 438);
  EXPECT_EQ(result.detail,
            "a PASSporT signed for another calling number: signed for tn 15551234567, the request is from tn "
            "15550000000");

  call.calling = "15551234567";
  call.called = {{false, "sip:alice@example.com"}};
  result = identity_response(verdict, call);
  EXPECT_EQ(result.failure, VerificationFailure::DestMismatch);
  EXPECT_EQ(result.detail,
            "a PASSporT signed for another called party: signed for tn 15557654321, the request is for uri "
            "sip:alice@example.com");
  verdict.dest.uri.push_back("sip:ALICE@Example.com:5060;transport=tcp");
  EXPECT_EQ(identity_response(verdict, call).outcome, VerificationOutcome::Valid);
}

TEST(CallerVerification, TheDateIsReadInItsOneForm) {
  struct Case {
    const char* date;
    std::optional<uint64_t> unix_seconds;
  };
  const std::vector<Case> cases = {
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Sat, 13 Nov 2010 23:29:00 GMT", 1289690940},
      {"Wed, 31 Dec 2036 23:59:60 GMT", 2114380800},
      {"Sat, 13 Nov 2010 24:00:00 GMT", std::nullopt},
      {"Sat, 13 Nov 2010 23:29:00 UTC", std::nullopt},
      {"Sat, 13 Nov 2010 23:29:00 GMT+1", std::nullopt},
      {"Sat, 13 nov 2010 23:29:00 GMT", std::nullopt},
      {"Sat, 00 Nov 2010 23:29:00 GMT", std::nullopt},
      {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},
      {"13 Nov 2010 23:29:00 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    auto request = sip::RawMessage::parse_owned(invite_text("d", std::string("Date: ") + c.date + "\r\n", ""));
    ASSERT_TRUE(request);
    EXPECT_EQ(read_date(*request), c.unix_seconds);
  }
  EXPECT_EQ(parse_fixed_digits("+123", 4), std::nullopt);
  EXPECT_EQ(parse_fixed_digits("0123", 4), 123u);
  EXPECT_EQ(days_from_civil(2000, 2, 29), 11016u);
}

}  // namespace
}  // namespace tavrin::ua
