// Failover of requests other than REGISTER to the account's next located
// server: the network test's OPTIONS probe, the one such request the agent
// sends today. A 503 or a time-out at the first server sends it to the
// second and moves the account there (Located); the last server's answer
// reaches the probe as it came; an account with a fixed address never fails
// over.
#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "core/sip/sequence_values.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;

TEST(AgentFailover, ProbeAnswered503GoesToTheNextServerAndReportsItsAnswer) {
  struct Case {
    const char* name;
    uint16_t second_answer;
  };
  for (const Case c : {Case{"the second server answers", 200}, Case{"the last server's 503 is the outcome", 503}}) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    AccountId id = located_account(agent);
    auto probe = agent.probe_server(id, at_ms(10));
    ASSERT_TRUE(probe);
    Sent first = drain_sent(agent).at(0);
    EXPECT_EQ(first.transmit.destination, kFirst);
    std::string storage;
    ASSERT_TRUE(agent.pump_input(answer_input(first, 503, storage), at_ms(20)));
    auto events = drain_events(agent);
    EXPECT_TRUE(events_of<agent_events::ServerProbed>(events).empty()) << "the 503 never reaches the probe";
    auto located = events_of<agent_events::Located>(events);
    ASSERT_EQ(located.size(), 1u);
    EXPECT_EQ(located[0].targets, (std::vector<util::SocketAddress>{kSecond, kFirst}));
    EXPECT_EQ(agent.account(id)->address, kSecond);

    auto resent = drain_sent(agent);
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].transmit.destination, kSecond);
    sip::RawMessage again = resent[0].message();
    sip::RawMessage before = first.message();
    EXPECT_EQ(again.call_id(), before.call_id());
    EXPECT_EQ(again.cseq()->number, before.cseq()->number);
    EXPECT_NE(again.header(sip::HeaderKind::Via), before.header(sip::HeaderKind::Via)) << "a new branch";

    ASSERT_TRUE(agent.pump_input(answer_input(resent[0], c.second_answer, storage), at_ms(50)));
    events = drain_events(agent);
    auto probed = events_of<agent_events::ServerProbed>(events);
    ASSERT_EQ(probed.size(), 1u);
    EXPECT_EQ(probed[0].probe, *probe);
    EXPECT_EQ(probed[0].outcome.kind, ProbeOutcome::Kind::Answered);
    EXPECT_EQ(probed[0].outcome.status.value, c.second_answer);
    EXPECT_EQ(probed[0].outcome.round_trip, util::Duration::from_millis(40)) << "from the first send";
    EXPECT_TRUE(events_of<agent_events::Located>(events).empty()) << "the last server is never left";
    EXPECT_TRUE(drain_sent(agent).empty());
  }
}

TEST(AgentFailover, ProbeTimingOutAtTheFirstServerTriesTheSecond) {
  UserAgent agent = make_agent();
  AccountId id = located_account(agent);
  ASSERT_TRUE(agent.probe_server(id, at_ms(0)));
  drain_sent(agent);
  // Timer F: 64 x T1 = 32 s.
  uint64_t at = 0;
  std::vector<Sent> toward_second;
  while (at <= 33000 && toward_second.empty()) {
    at += 500;
    agent.tick(at_ms(at));
    for (Sent& sent : drain_sent(agent)) {
      if (sent.transmit.destination == kSecond) toward_second.push_back(std::move(sent));
    }
  }
  ASSERT_EQ(toward_second.size(), 1u);
  EXPECT_EQ(agent.account(id)->address, kSecond);
  auto events = drain_events(agent);
  EXPECT_EQ(events_of<agent_events::Located>(events).size(), 1u);
  EXPECT_TRUE(events_of<agent_events::ServerProbed>(events).empty());
  std::string storage;
  ASSERT_TRUE(agent.pump_input(answer_input(toward_second[0], 200, storage), at_ms(at + 10)));
  auto probed = events_of<agent_events::ServerProbed>(drain_events(agent));
  ASSERT_EQ(probed.size(), 1u);
  EXPECT_EQ(probed[0].outcome.status.value, 200);
}

TEST(AgentFailover, FixedAddressAndRegisterAreLeftAlone) {
  // An account with a fixed server address: the 503 is the probe's outcome.
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(account_to());
  ASSERT_TRUE(agent.probe_server(id, at_ms(0)));
  std::string storage;
  ASSERT_TRUE(agent.pump_input(answer_input(drain_sent(agent).at(0), 503, storage), at_ms(5)));
  auto events = drain_events(agent);
  ASSERT_EQ(events_of<agent_events::ServerProbed>(events).size(), 1u);
  EXPECT_EQ(events_of<agent_events::ServerProbed>(events)[0].outcome.status.value, 503);
  EXPECT_TRUE(drain_sent(agent).empty());

  // A REGISTER's 503 goes to the registration, which walks the targets itself
  // (one REGISTER to the second server, not two).
  UserAgent located = make_agent();
  AccountId registering = located_account(located);
  ASSERT_TRUE(located.register_account(registering, at_ms(1)));
  Sent reg = drain_sent(located).at(0);
  ASSERT_TRUE(located.pump_input(answer_input(reg, 503, storage), at_ms(5)));
  auto resent = drain_sent(located);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].transmit.destination, kSecond);
  EXPECT_EQ(resent[0].message().cseq()->number, reg.message().cseq()->number + 1) << "the registration's own CSeq";
}

}  // namespace
}  // namespace tavrin::ua
