// Server location of accounts: look-ups out as LookupWanted, answers in,
// the REGISTER that waited leaving for the located target, the time-to-live
// clamp, the backoff after failures, the 503 walk over the targets, the
// order of the Located list, and answers for accounts that went.
#include <gtest/gtest.h>

#include "agent_fixture.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;
using util::Duration;

// Plays the DNS resolver for a UserAgent on virtual time. A test adds an account with a server
// URI, starts a location through locate_server, register_account or a tick, takes the query from
// the drained LookupWanted event and hands an answer to looked_up. The effects are read from the
// drained events, the drained requests and the account's location record. Draining empties the
// queue, so a test drains before a step whose output it wants to count alone.
Account server_account(std::string_view server = "sip:example.com") {
  return account_to().with_server_uri(uri(server), false);
}

// An address in the URI needs no DNS question, so locate_server finishes inside the call: Located
// is in the very next drain, with the URI's port 5070 and without looked_up or a tick.
TEST(AgentLocation, NumericHostIsLocatedAtOnce) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(server_account("sip:192.0.2.44:5070"));
  agent.locate_server(id, at_ms(1));
  auto events = drain_events(agent);
  EXPECT_TRUE(events_of<agent_events::LookupWanted>(events).empty());
  auto located = events_of<agent_events::Located>(events);
  ASSERT_EQ(located.size(), 1u);
  EXPECT_EQ(located[0].targets, std::vector<util::SocketAddress>{addr("192.0.2.44:5070")});
  EXPECT_EQ(agent.account(id)->address, addr("192.0.2.44:5070"));
  EXPECT_TRUE(agent.account(id)->address_known);
  EXPECT_FALSE(agent.location(id)->deadline) << "no record, no time to live";
}

TEST(AgentLocation, RegisterWaitsForLocationThenGoesToTheTarget) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(server_account());
  ASSERT_TRUE(agent.register_account(id, at_ms(1000)));
  ASSERT_TRUE(agent.register_account(id, at_ms(1001))) << "a second call starts no second location";
  EXPECT_TRUE(drain_sent(agent).empty());
  EXPECT_EQ(agent.registration_state(id), 1);
  auto wanted = events_of<agent_events::LookupWanted>(drain_events(agent));
  ASSERT_EQ(wanted.size(), 1u);
  // A URI without a port is asked for as an SRV record first. The tests that write a port, such as
  // example.com:5060, skip this step and answer an address look-up straight away.
  EXPECT_EQ(wanted[0].query.name, "_sip._udp.example.com");
  EXPECT_EQ(wanted[0].query.record, RecordType::Srv);
  // A missing SRV record is not a failure yet: the location goes on to the plain host name, and
  // its targets get port 5060, which neither the URI nor the answers name.
  ASSERT_TRUE(agent.looked_up(id, query_of(wanted[0]), endpoint::DnsAnswer::not_found(), at_ms(1100)));
  wanted = events_of<agent_events::LookupWanted>(drain_events(agent));
  ASSERT_EQ(wanted.size(), 1u);
  EXPECT_EQ(wanted[0].query.name, "example.com");
  // The answer lives 5 s: the next location is 60 s ahead.
  ASSERT_TRUE(agent.looked_up(id, query_of(wanted[0]), a_records({"192.0.2.50", "192.0.2.51"}, at_ms(6200)),
                              at_ms(1200)));
  auto events = drain_events(agent);
  auto located = events_of<agent_events::Located>(events);
  ASSERT_EQ(located.size(), 1u);
  EXPECT_EQ(located[0].targets, (std::vector<util::SocketAddress>{addr("192.0.2.50:5060"), addr("192.0.2.51:5060")}));
  // Counted from the arrival of the answer, not from the REGISTER: 6200 - 1200 leaves 5 s, the
  // clamp raises that to 60 s, and 1200 + 60000 = 61200.
  EXPECT_EQ(agent.location(id)->deadline, at_ms(61200));
  auto sent = drain_sent(agent);
  ASSERT_EQ(sent.size(), 1u) << "the REGISTER that waited leaves now";
  EXPECT_EQ(sent[0].transmit.destination, addr("192.0.2.50:5060"));
  EXPECT_EQ(events_of<agent_events::Registering>(events).size(), 1u);

  // The 503 walk: the second target, then the list runs out.
  EXPECT_TRUE(agent.fail_over_registrar(id, at_ms(1300)));
  sent = drain_sent(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].transmit.destination, addr("192.0.2.51:5060"));
  EXPECT_EQ(agent.located_targets(id),
            (std::vector<util::SocketAddress>{addr("192.0.2.51:5060"), addr("192.0.2.50:5060")}));
  // Both targets have been tried, so the walk does not wrap back to .50. It returns false, sends
  // nothing and empties the list, which is why the next REGISTER has to ask DNS.
  EXPECT_FALSE(agent.fail_over_registrar(id, at_ms(1400)));
  EXPECT_TRUE(agent.located_targets(id).empty());
  EXPECT_TRUE(drain_sent(agent).empty());
  // The next REGISTER locates again.
  drain_events(agent);
  ASSERT_TRUE(agent.register_account(id, at_ms(1500)));
  EXPECT_EQ(events_of<agent_events::LookupWanted>(drain_events(agent)).size(), 1u);

  // The tick locates again at the deadline of an answer.
  UserAgent ticking = make_agent();
  AccountId other = ticking.add_account(server_account("sip:example.com:5080"));
  ticking.locate_server(other, at_ms(0));
  auto first = events_of<agent_events::LookupWanted>(drain_events(ticking));
  ASSERT_TRUE(ticking.looked_up(other, query_of(first[0]), a_records({"192.0.2.60"}, at_ms(300000)), at_ms(0)));
  EXPECT_EQ(ticking.location(other)->deadline, at_ms(300000)) << "a 300 s answer is kept 300 s";
  drain_events(ticking);
  // One millisecond early does nothing; the tick at exactly 300000 asks, so the deadline itself
  // counts as reached.
  ticking.tick(at_ms(299999));
  EXPECT_TRUE(events_of<agent_events::LookupWanted>(drain_events(ticking)).empty());
  ticking.tick(at_ms(300000));
  EXPECT_EQ(events_of<agent_events::LookupWanted>(drain_events(ticking)).size(), 1u);
}

// The delay keeps between 60000 ms (a minute) and 86400000 ms (a day): 0 and 5000 rise to the
// minute, 300000 passes as it is, and 86400500 loses the half second over a day.
TEST(AgentLocation, TimeToLiveIsClamped) {
  const struct {
    uint64_t ttl_ms;
    uint64_t delay_ms;
  } cases[] = {{5000, 60000}, {300000, 300000}, {200000000, 86400000}, {86400500, 86400000}, {0, 60000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl_ms);
    EXPECT_EQ(location_refresh_delay(Duration::from_millis(c.ttl_ms)), Duration::from_millis(c.delay_ms));
  }
}

TEST(AgentLocation, FailuresBackOffAndASuccessResetsTheCount) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(server_account("sip:example.com:5060"));
  uint64_t now = 0;
  // Lowest and highest wait in seconds after each failure in a row. The full wait starts at 60 and
  // doubles up to 960; the next doubling, 1920, is cut to 1800. The draw falls in the upper half
  // of the wait, so the last two rows are both 900 to 1800.
  const std::pair<uint64_t, uint64_t> bounds[] = {{30, 60}, {60, 120}, {120, 240}, {240, 480},
                                                  {480, 960}, {900, 1800}, {900, 1800}};
  for (auto [low, high] : bounds) {
    agent.locate_server(id, at_ms(now));
    auto wanted = events_of<agent_events::LookupWanted>(drain_events(agent));
    ASSERT_EQ(wanted.size(), 1u);
    ASSERT_TRUE(agent.looked_up(id, query_of(wanted[0]), endpoint::DnsAnswer::failed(), at_ms(now)));
    auto failed = events_of<agent_events::LocateFailed>(drain_events(agent));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].reason, LocateFailure::Unanswered);
    EXPECT_GE(failed[0].retry_in, Duration::from_secs(low));
    EXPECT_LE(failed[0].retry_in, Duration::from_secs(high));
    EXPECT_EQ(agent.location(id)->deadline, at_ms(now).saturating_add(failed[0].retry_in));
    // The next round starts 1 ms later, long before the retry is due: a direct locate_server call
    // is not held back by the backoff, and its failure still adds to the count.
    now += 1;
  }
  agent.locate_server(id, at_ms(now));
  auto wanted = events_of<agent_events::LookupWanted>(drain_events(agent));
  ASSERT_TRUE(agent.looked_up(id, query_of(wanted[0]), a_records({"192.0.2.70"}, at_ms(now + 600000)), at_ms(now)));
  EXPECT_EQ(agent.location(id)->failures, 0u);
  // Backoff draws as a table: the half of the wait plus the draw reduced.
  EXPECT_EQ(location_retry_delay(1, 0), Duration::from_secs(30));
  // The draw is reduced modulo half the wait plus one. After one failure the half is 30, so 30 %
  // 31 adds 30 and gives 60, while 31 % 31 adds nothing. With 40 failures the half is 900 and
  // UINT32_MAX % 901 is 306, giving 1206 s.
  EXPECT_EQ(location_retry_delay(1, 30), Duration::from_secs(60));
  EXPECT_EQ(location_retry_delay(1, 31), Duration::from_secs(30));
  EXPECT_EQ(location_retry_delay(40, UINT32_MAX), Duration::from_secs(900 + UINT32_MAX % 901));
  EXPECT_EQ(parse_hex_u32("ffffffffff"), UINT32_MAX);
  // A character that is no hex digit counts as the digit 0 and does not end the number, hence 0x10
  // and not 1.
  EXPECT_EQ(parse_hex_u32("1x"), 0x10u);
  EXPECT_EQ(parse_hex_u32(""), 0u);
}

TEST(AgentLocation, NewAnswersKeepOrMoveTheTargetInUse) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(server_account("sip:example.com:5060"));
  // One whole location round that ends in success, returning the events it caused. It checks with
  // EXPECT because ASSERT returns without a value, which does not compile in a lambda that returns
  // events. The answers live 600 s, so no refresh comes due within the few milliseconds used here.
  auto answer = [&](std::vector<std::string_view> addresses, uint64_t now) {
    agent.locate_server(id, at_ms(now));
    auto wanted = events_of<agent_events::LookupWanted>(drain_events(agent));
    EXPECT_TRUE(agent.looked_up(id, query_of(wanted[0]), a_records(addresses, at_ms(now + 600000)), at_ms(now)));
    return drain_events(agent);
  };
  answer({"192.0.2.1", "192.0.2.2", "192.0.2.3"}, 0);
  EXPECT_TRUE(agent.fail_over_registrar(id, at_ms(1)));  // in use: .2
  drain_sent(agent);
  drain_events(agent);
  auto events = answer({"192.0.2.9", "192.0.2.2"}, 2);
  EXPECT_EQ(agent.account(id)->address, addr("192.0.2.2:5060"));
  EXPECT_EQ(events_of<agent_events::Located>(events)[0].targets,
            (std::vector<util::SocketAddress>{addr("192.0.2.2:5060"), addr("192.0.2.9:5060")}));
  EXPECT_TRUE(drain_sent(agent).empty()) << "the address in use did not change";
  // An address no longer named moves the account and re-registers it,
  // since a REGISTER is under way.
  answer({"192.0.2.8"}, 3);
  EXPECT_EQ(agent.account(id)->address, addr("192.0.2.8:5060"));
  auto sent = drain_sent(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].transmit.destination, addr("192.0.2.8:5060"));

  // Rotation: targets A, B, C with cursor 1 list as B, C, A.
  AccountLocation rotated;
  rotated.targets = {addr("192.0.2.1:1"), addr("192.0.2.2:2"), addr("192.0.2.3:3")};
  rotated.cursor = 1;
  EXPECT_EQ(rotated.located_targets(),
            (std::vector<util::SocketAddress>{addr("192.0.2.2:2"), addr("192.0.2.3:3"), addr("192.0.2.1:1")}));

  // An answer for an account that went is refused; one for an account not
  // locating is taken and dropped.
  agent.locate_server(id, at_ms(4));
  auto wanted = events_of<agent_events::LookupWanted>(drain_events(agent));
  agent.remove_account(id);
  auto refused = agent.looked_up(id, query_of(wanted[0]), endpoint::DnsAnswer::not_found(), at_ms(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence, "no such account");
  AccountId idle = agent.add_account(account_to());
  EXPECT_TRUE(agent.looked_up(idle, query_of(wanted[0]), endpoint::DnsAnswer::not_found(), at_ms(5)));
}

TEST(AgentLocation, FailedLocationPutsTheWaitingRegisterIntoItsBackoff) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(server_account("sip:example.com:5060"));
  ASSERT_TRUE(agent.register_account(id, at_ms(0)));
  auto wanted = events_of<agent_events::LookupWanted>(drain_events(agent));
  // The URI has a port, so this was the sole look-up and its empty answer ends the location. That
  // one answer yields two events: LocateFailed for the location and RegistrationFailed for the
  // REGISTER that waited on it.
  ASSERT_TRUE(agent.looked_up(id, query_of(wanted[0]), endpoint::DnsAnswer::not_found(), at_ms(10)));
  auto events = drain_events(agent);
  ASSERT_EQ(events_of<agent_events::LocateFailed>(events).size(), 1u);
  EXPECT_EQ(events_of<agent_events::LocateFailed>(events)[0].reason, LocateFailure::NotFound);
  auto retry = events_of<agent_events::RegistrationFailed>(events);
  ASSERT_EQ(retry.size(), 1u);
  ASSERT_TRUE(retry[0].retry_in);
  EXPECT_FALSE(agent.location(id)->deadline) << "the registration's retry locates again";
  EXPECT_EQ(agent.registration_state(id), 5);
  // At the retry the REGISTER asks for location again.
  agent.tick(at_ms(10).saturating_add(*retry[0].retry_in));
  EXPECT_EQ(events_of<agent_events::LookupWanted>(drain_events(agent)).size(), 1u);
}

}  // namespace
}  // namespace tavrin::ua
