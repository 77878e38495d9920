// Whether an account's password may answer a challenge: only for a request
// that went to the account's server, and only under realms the application
// listed or that the account's own REGISTER was challenged with. A declined
// challenge leaves no digest on the wire.
#include <gtest/gtest.h>

#include "core/auth/credentials.hpp"
#include "registrar_script.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;
using util::Duration;

// A MESSAGE of the account sent straight through the endpoint (standing for
// any request of the account other than its REGISTER), and its transaction.
std::pair<transaction::TransactionId, Sent> send_other_request(UserAgent& agent, const util::SocketAddress& to,
                                                               util::Instant now) {
  sip::OutgoingRequest request =
      sip::OutgoingRequest(sip::Method::Message, uri("sip:bob@example.com"), 0, to)
          .with_to("<sip:bob@example.com>")
          .with_from("<sip:alice@example.com>")
          .with_call_id(std::make_shared<const std::string>(agent.endpoint().new_tag()));
  auto prepared = agent.endpoint().prepare_request(request);
  auto sent = agent.endpoint().send_request(true, std::move(prepared->message), prepared->target, std::nullopt, now);
  auto transmits = drain_sent(agent);
  EXPECT_EQ(transmits.size(), 1u);
  return {*sent, transmits.at(0)};
}

std::string challenge(std::string_view realm) {
  return "WWW-Authenticate: Digest realm=\"" + std::string(realm) + "\", nonce=\"n9\"\r\n";
}

// Feeds the challenge to the endpoint alone, so that the test asks the agent.
void challenge_directly(UserAgent& agent, const Sent& request, std::string_view realm, util::Instant now) {
  std::string storage;
  ASSERT_TRUE(agent.endpoint().handle_input(registrar_answer(request, 401, challenge(realm), storage), now));
  while (agent.endpoint().poll_event()) {
  }
}

TEST(AgentCredentials, RealmsAreLearnedOnlyFromTheAccountsOwnRegister) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(account_to().with_credentials(auth::Credentials::create("alice", "secret")));

  // Before any REGISTER was challenged, no realm is the account's.
  auto [early, early_sent] = send_other_request(agent, kRegistrar, at_ms(0));
  challenge_directly(agent, early_sent, "example.com", at_ms(10));
  EXPECT_FALSE(agent.request_context(id, early));
  auto declined = events_of<agent_events::ChallengeDeclined>(drain_events(agent));
  ASSERT_EQ(declined.size(), 1u);
  EXPECT_EQ(declined[0].why, ChallengeRefusal::NotTheAccountsRealm);
  EXPECT_EQ(declined[0].realms, (std::vector<std::string>{"example.com"}));
  EXPECT_EQ(declined[0].from, kRegistrar);
  EXPECT_TRUE(agent.account(id)->learned_realms.empty()) << "nothing learned from a refusal";
  EXPECT_FALSE(agent.endpoint().challenge_info(early)) << "the endpoint let go of the challenge";

  // The REGISTER's challenge teaches the realm.
  EXPECT_TRUE(agent.register_account(id, at_ms(100)));
  Sent reg = drain_sent(agent).at(0);
  std::string storage;
  ASSERT_TRUE(agent.pump_input(registrar_answer(reg, 401, challenge("example.com"), storage), at_ms(110)));
  ASSERT_EQ(agent.account(id)->learned_realms.size(), 1u);
  drain_sent(agent);
  drain_events(agent);

  const struct {
    const char* name;
    util::SocketAddress to;
    const char* realm;
    std::optional<ChallengeRefusal> refusal;
  } cases[] = {
      {"learned realm, own server", kRegistrar, "example.com", std::nullopt},
      {"learned realm, another server", addr("192.0.2.99:5060"), "example.com", ChallengeRefusal::NotTheAccountsServer},
      {"another port of the server", addr("192.0.2.1:5070"), "example.com", std::nullopt},
      {"a realm in another letter case", kRegistrar, "Example.com", ChallengeRefusal::NotTheAccountsRealm},
      {"a relayed far end's realm", kRegistrar, "far.example.org", ChallengeRefusal::NotTheAccountsRealm},
  };
  uint64_t ms = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [transaction, sent] = send_other_request(agent, c.to, at_ms(ms));
    challenge_directly(agent, sent, c.realm, at_ms(ms + 5));
    auto credentials = agent.request_context(id, transaction);
    auto events = events_of<agent_events::ChallengeDeclined>(drain_events(agent));
    if (c.refusal) {
      EXPECT_FALSE(credentials);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].why, *c.refusal);
    } else {
      EXPECT_TRUE(credentials);
      EXPECT_TRUE(events.empty());
    }
    ms += 100;
  }
  EXPECT_EQ(agent.account(id)->learned_realms.size(), 1u) << "other requests never add realms";
}

TEST(AgentCredentials, ListedRealmsAndAccountsThatNeverRegister) {
  UserAgent agent = make_agent();
  Account trunk = Account::create(uri("sip:trunk@example.com"), uri("sip:trunk@192.0.2.10"), std::nullopt, kRegistrar,
                                  0, std::nullopt, Duration::zero())
                      .with_credentials(auth::Credentials::create("trunk", "pw"));
  AccountId bare = agent.add_account(std::move(trunk));
  AccountId listed = agent.add_account(account_to()
                                           .with_credentials(auth::Credentials::create("alice", "secret"))
                                           .with_realms({"far.example.org"}));
  auto [first, first_sent] = send_other_request(agent, kRegistrar, at_ms(0));
  challenge_directly(agent, first_sent, "example.com", at_ms(1));
  EXPECT_FALSE(agent.request_context(bare, first)) << "no registration, no listed realm: declined";
  auto [second, second_sent] = send_other_request(agent, kRegistrar, at_ms(2));
  challenge_directly(agent, second_sent, "far.example.org", at_ms(3));
  EXPECT_TRUE(agent.request_context(listed, second)) << "a listed realm is answered";
  EXPECT_FALSE(agent.request_context(std::nullopt, second));
  EXPECT_FALSE(agent.request_context(99, second));
}

TEST(AgentCredentials, ADeclinedRegisterChallengeSendsNoDigest) {
  UserAgent agent = make_agent();
  // The application listed the realm it expects; the registrar challenges under another.
  AccountId id = agent.add_account(account_to()
                                       .with_credentials(auth::Credentials::create("alice", "secret"))
                                       .with_realms({"example.com"}));
  EXPECT_TRUE(agent.register_account(id, at_ms(0)));
  Sent reg = drain_sent(agent).at(0);
  std::string storage;
  ASSERT_TRUE(agent.pump_input(registrar_answer(reg, 401, challenge("evil.example"), storage), at_ms(10)));
  auto events = drain_events(agent);
  ASSERT_EQ(events_of<agent_events::ChallengeDeclined>(events).size(), 1u);
  auto failed = events_of<agent_events::RegistrationFailed>(events);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, RegistrationFailure::BadCredentials);
  std::string ha1 = crypto::to_lower_hex(crypto::md5(std::string_view("alice:evil.example:secret")));
  std::string response = digest_without_qop("alice", "evil.example", "secret", "n9", "REGISTER", "sip:example.com");
  for (uint64_t ms = 20; ms < 40000; ms += 500) {
    agent.tick(at_ms(ms));
    for (const Sent& sent : drain_sent(agent)) {
      EXPECT_EQ(sent.text().find("Authorization"), std::string::npos);
      EXPECT_EQ(sent.text().find(ha1), std::string::npos);
      EXPECT_EQ(sent.text().find(response), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tavrin::ua
