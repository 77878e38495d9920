// Whether an account's password may answer a challenge: only for a request
// that went to the account's server, and only under realms the application
// listed or, without a list, that the account's first challenge or its own
// REGISTER's challenges named. A declined challenge leaves no digest on the
// wire.
#include <gtest/gtest.h>

#include "core/auth/credentials.hpp"
#include "registrar_script.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;
using util::Duration;

// A request of the account other than its REGISTER, sent straight through
// the endpoint to `callee` (the endpoint keeps challenges per callee and
// server), and its transaction.
std::pair<transaction::TransactionId, Sent> send_other_request(UserAgent& agent, sip::Method method,
                                                               const util::SocketAddress& to, util::Instant now,
                                                               const std::string& callee = "bob") {
  // The callee goes into both the request target and To, so a new name gives the request its own
  // place among the challenges the endpoint keeps. From stays alice whichever account a test has
  // in mind: the account is named only later, in the call to request_context.
  const std::string target = "sip:" + callee + "@example.com";
  sip::OutgoingRequest request =
      sip::OutgoingRequest(method, uri(target), 0, to)
          .with_to("<" + target + ">")
          .with_from("<sip:alice@example.com>")
          .with_call_id(std::make_shared<const std::string>(agent.endpoint().new_tag()));
  auto prepared = agent.endpoint().prepare_request(request);
  auto sent = agent.endpoint().send_request(true, std::move(prepared->message), prepared->target, std::nullopt, now);
  auto transmits = drain_sent(agent);
  // Exactly one transmit shows that the request left at once and that nothing older was still
  // queued. If none left, at(0) below throws, which fails the test instead of reading past the
  // vector.
  EXPECT_EQ(transmits.size(), 1u);
  return {*sent, transmits.at(0)};
}


// One WWW-Authenticate field per realm.
std::string challenge(const std::vector<std::string>& realms) {
  std::string fields;
  // The fields share the nonce n9 and offer no qop, so a test can work out the digest they would
  // lead to with digest_without_qop. Each ends in CRLF, so that several realms become separate
  // header lines of one 401.
  for (const std::string& realm : realms) fields += "WWW-Authenticate: Digest realm=\"" + realm + "\", nonce=\"n9\"\r\n";
  return fields;
}

// Wraps a single realm into a list, so that both forms build the field in the same place.
std::string challenge(std::string_view realm) { return challenge(std::vector<std::string>{std::string(realm)}); }

// Feeds the challenge to the endpoint alone, so that the test asks the agent.
void challenge_directly(UserAgent& agent, const Sent& request, const std::vector<std::string>& realms,
                        util::Instant now) {
  std::string storage;
  ASSERT_TRUE(agent.endpoint().handle_input(registrar_answer(request, 401, challenge(realms), storage), now));
  // Empties the endpoint's event queue, so that the agent's loop does not find the 401 later and
  // act on it before the test calls request_context. The challenge itself stays with the endpoint
  // for that call to look up.
  while (agent.endpoint().poll_event()) {
  }
}

// Copies the realms in the order the account holds them, so comparisons with an expected list
// check order as well as content. The id must name an account of this agent, since the lookup is
// dereferenced unchecked.
std::vector<std::string> learned(const UserAgent& agent, AccountId id) {
  std::vector<std::string> out;
  for (const auto& realm : agent.account(id)->learned_realms) out.push_back(*realm);
  return out;
}

// Without listed realms, the first challenge the account ever gets from its
// server teaches its realms, whichever request it answers; later challenges
// to other requests stay within them, while challenges to its REGISTER keep
// adding realms. Nothing is learned from a refused challenge.
TEST(AgentCredentials, TheFirstChallengeTeachesTheRealmsLaterOnesAreHeldTo) {
  const util::SocketAddress kOtherServer = addr("192.0.2.99:5060");
  using sip::Method;
  // One request with its challenge. Steps of a scenario share an agent, so each starts from the
  // realms the steps before it left behind.
  struct Step {
    Method method;  // Register: the account's own REGISTER, through the agent
    util::SocketAddress to;
    std::vector<std::string> realms;
    // Empty when the challenge is to be answered; otherwise the one reason the ChallengeDeclined
    // event must give.
    std::optional<ChallengeRefusal> refusal;
    // The whole list after the step, not just what the step added. After a refusal it repeats the
    // list of the step before, or stays empty if nothing was learned yet.
    std::vector<std::string> learned_after;
  };
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<std::string> kNone;
  const std::vector<std::string> kServers{"example.com"};
  // Two rules show only in single steps. Realms are compared by exact case: with example.com
  // learned, Example.com is refused. A challenge is refused as a whole when one of its realms is
  // unknown: example.com together with far.example.org gets no credentials, although example.com
  // alone would.
  const Scenario scenarios[] = {
      {"first on an INVITE",
       {{Method::Invite, kRegistrar, {"example.com"}, std::nullopt, kServers},
        {Method::Message, kRegistrar, {"example.com"}, std::nullopt, kServers},
        {Method::Invite, kRegistrar, {"far.example.org"}, ChallengeRefusal::NotTheAccountsRealm, kServers}}},
      {"first on a MESSAGE",
       {{Method::Message, kRegistrar, {"example.com"}, std::nullopt, kServers},
        {Method::Subscribe, kRegistrar, {"far.example.org"}, ChallengeRefusal::NotTheAccountsRealm, kServers},
        {Method::Message, kRegistrar, {"Example.com"}, ChallengeRefusal::NotTheAccountsRealm, kServers},
        {Method::Message, addr("192.0.2.1:5070"), {"example.com"}, std::nullopt, kServers}}},
      {"first on a SUBSCRIBE, under two realms",
       {{Method::Subscribe, kRegistrar, {"example.com", "proxy.example"}, std::nullopt,
         {"example.com", "proxy.example"}},
        {Method::Invite, kRegistrar, {"proxy.example"}, std::nullopt, {"example.com", "proxy.example"}},
        {Method::Invite, kRegistrar, {"example.com", "far.example.org"}, ChallengeRefusal::NotTheAccountsRealm,
         {"example.com", "proxy.example"}}}},
      {"first from another server",
       {{Method::Message, kOtherServer, {"example.com"}, ChallengeRefusal::NotTheAccountsServer, kNone},
        {Method::Invite, kOtherServer, {"example.com"}, ChallengeRefusal::NotTheAccountsServer, kNone},
        {Method::Message, kRegistrar, {"example.com"}, std::nullopt, kServers},
        {Method::Message, kOtherServer, {"example.com"}, ChallengeRefusal::NotTheAccountsServer, kServers}}},
      {"REGISTER challenges keep adding realms",
       {{Method::Invite, kRegistrar, {"example.com"}, std::nullopt, kServers},
        {Method::Register, kRegistrar, {"registrar.example"}, std::nullopt, {"example.com", "registrar.example"}},
        {Method::Message, kRegistrar, {"registrar.example"}, std::nullopt, {"example.com", "registrar.example"}},
        {Method::Message, kRegistrar, {"far.example.org"}, ChallengeRefusal::NotTheAccountsRealm,
         {"example.com", "registrar.example"}}}},
      {"a REGISTER's challenge first",
       {{Method::Register, kRegistrar, {"example.com"}, std::nullopt, kServers},
        {Method::Invite, kRegistrar, {"far.example.org"}, ChallengeRefusal::NotTheAccountsRealm, kServers}}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // A new agent and account for each scenario, because learned realms stay with the account and
    // would decide the next scenario's first step.
    UserAgent agent = make_agent();
    AccountId id = agent.add_account(account_to().with_credentials(auth::Credentials::create("alice", "secret")));
    // Virtual time: a step's request leaves at ms and its 401 arrives 5 ms later. Step 2, for
    // example, sends at 200 and is challenged at 205.
    uint64_t ms = 0;
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& step = scenario.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      std::vector<Sent> after;
      std::shared_ptr<const auth::Credentials> credentials;
      std::optional<transaction::TransactionId> other;
      std::string storage;
      // The REGISTER takes the agent's full path: pump_input handles the 401 and queues the retry
      // itself, which lands in after. Hence other stays empty and request_context is not called by
      // the test.
      if (step.method == Method::Register) {
        ASSERT_TRUE(agent.register_account(id, at_ms(ms)));
        Sent reg = drain_sent(agent).at(0);
        ASSERT_TRUE(agent.pump_input(registrar_answer(reg, 401, challenge(step.realms), storage), at_ms(ms + 5)));
        after = drain_sent(agent);
      } else {
        // A callee per step (bob0, bob1 and so on) keeps the challenges of earlier steps, stored
        // by callee and server, away from this request.
        auto [transaction, sent] = send_other_request(agent, step.method, step.to, at_ms(ms), "bob" + std::to_string(i));
        challenge_directly(agent, sent, step.realms, at_ms(ms + 5));
        // This call makes the decision under test. It returns the credentials or null, may teach
        // the account the realms, and on a refusal queues the ChallengeDeclined event that is
        // drained below, so it has to come before the drain.
        credentials = agent.request_context(id, transaction);
        other = transaction;
      }
      auto declined = events_of<agent_events::ChallengeDeclined>(drain_events(agent));
      if (step.refusal) {
        EXPECT_FALSE(credentials);
        ASSERT_EQ(declined.size(), 1u);
        EXPECT_EQ(declined[0].why, *step.refusal);
        // The event names the full set of realms in the challenge, including those the account
        // does know, and the address the challenged request was sent to.
        EXPECT_EQ(declined[0].realms, step.realms);
        EXPECT_EQ(declined[0].from, step.to);
        if (other) {
          EXPECT_FALSE(agent.endpoint().challenge_info(*other)) << "the endpoint let go of the challenge";
        }
      } else {
        EXPECT_TRUE(declined.empty());
        if (other) {
          EXPECT_TRUE(credentials);
        } else {
          ASSERT_EQ(after.size(), 1u);
          // The leading CRLF ties the match to the start of a header line, so a
          // Proxy-Authorization field would not satisfy it.
          EXPECT_NE(after[0].text().find("\r\nAuthorization: Digest "), std::string::npos) << "the REGISTER is answered";
        }
      }
      // Checked after refusals too, which shows that a declined challenge leaves the list as it
      // was.
      EXPECT_EQ(learned(agent, id), step.learned_after);
      ms += 100;
    }
  }
}

// Two accounts on the same server differ only in how their realms are set: bare has no registrar
// URI and no list, listed has a list that leaves out example.com. The account id given to
// request_context selects whose rules apply to a transaction.
TEST(AgentCredentials, ListedRealmsAndAccountsThatNeverRegister) {
  UserAgent agent = make_agent();
  Account trunk = Account::create(uri("sip:trunk@example.com"), uri("sip:trunk@192.0.2.10"), std::nullopt, kRegistrar,
                                  0, std::nullopt, Duration::zero())
                      .with_credentials(auth::Credentials::create("trunk", "pw"));
  AccountId bare = agent.add_account(std::move(trunk));
  AccountId listed = agent.add_account(account_to()
                                           .with_credentials(auth::Credentials::create("alice", "secret"))
                                           .with_realms({"far.example.org"}));
  auto [first, first_sent] = send_other_request(agent, sip::Method::Message, kRegistrar, at_ms(0));
  challenge_directly(agent, first_sent, {"example.com"}, at_ms(1));
  EXPECT_TRUE(agent.request_context(bare, first)) << "no registration, no listed realm: its first challenge teaches";
  EXPECT_EQ(learned(agent, bare), std::vector<std::string>{"example.com"});
  auto [second, second_sent] = send_other_request(agent, sip::Method::Message, kRegistrar, at_ms(2), "carol");
  challenge_directly(agent, second_sent, {"far.example.org"}, at_ms(3));
  EXPECT_TRUE(agent.request_context(listed, second)) << "a listed realm is answered";
  // The same transaction that was just answered for listed yields nothing without an account, or
  // for an id the agent never gave out: credentials are not picked by guessing from the request.
  EXPECT_FALSE(agent.request_context(std::nullopt, second));
  EXPECT_FALSE(agent.request_context(99, second));
}

// Follows a refused REGISTER challenge to its end: one declined event, one failure, and then some
// 40 seconds of virtual time in which whatever the agent sends is searched for traces of the
// password.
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
  // Draining empties the queue, so both kinds of event are picked out of this one copy.
  auto events = drain_events(agent);
  ASSERT_EQ(events_of<agent_events::ChallengeDeclined>(events).size(), 1u);
  auto failed = events_of<agent_events::RegistrationFailed>(events);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, RegistrationFailure::BadCredentials);
  // The two values a digest under the refused realm would rest on: the hash of user, realm and
  // password, and the response computed from it with the nonce n9 and the registrar URI as digest
  // URI. Searching for them catches a digest under another field name as well.
  std::string ha1 = crypto::to_lower_hex(crypto::md5(std::string_view("alice:evil.example:secret")));
  std::string response = digest_without_qop("alice", "evil.example", "secret", "n9", "REGISTER", "sip:example.com");
  // Each tick lets due timers fire, from 20 ms to 39520 ms in steps of 500. Nothing was drained
  // after the 401, so the first pass also sees what the agent queued in direct reply to it.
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
