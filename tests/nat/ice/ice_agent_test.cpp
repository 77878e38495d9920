// The full ICE agent's record, check list, checks and nomination, serving of
// the far end's checks, and consent, each on a small virtual-time fixture.
#include <gtest/gtest.h>

#include "nat/ice/ice_fixture.hpp"
#include "nat/stun_writer.hpp"

namespace tavrin::ice {
namespace {

using namespace testing;
using tavrin::test::addr;

// Component 1 on one address. The single-stream tests pass it to add_stream as a span of one and
// then add a host candidate with the same address, which is also the source that queued datagrams
// carry.
const IceStreamAddress kHostA{1, addr("10.0.0.1:5000")};

// ---------------- The record ----------------

TEST(IceAgent, ClampsPacingAndKeepalive) {
  struct Case {
    Duration pacing;
    Duration keepalive;
    Duration want_pacing;
    Duration want_keepalive;
  };
  // Pacing is held between 5 ms and 10 s, and the keepalive is raised to at least 15 s. Zero and
  // 4999 us both become 5 ms, the value just over 10 s comes back to 10 s, and a 14 s keepalive
  // becomes 15 s while 20 s stays.
  const Case cases[] = {
      {Duration::from_millis(50), Duration::from_secs(15), Duration::from_millis(50), Duration::from_secs(15)},
      {Duration::zero(), Duration::from_secs(14), Duration::from_millis(5), Duration::from_secs(15)},
      {Duration::from_micros(4999), Duration::from_secs(20), Duration::from_millis(5), Duration::from_secs(20)},
      {Duration::from_secs(10), Duration::from_secs(15), Duration::from_secs(10), Duration::from_secs(15)},
      {Duration::from_parts(10, 1), Duration::from_secs(15), Duration::from_secs(10), Duration::from_secs(15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pacing.debug_text());
    IceConfig config;
    config.pacing = c.pacing;
    config.keepalive_interval = c.keepalive;
    IceAgent agent = make_agent(IceRole::Controlling, std::move(config));
    EXPECT_EQ(agent.config().pacing, c.want_pacing);
    // The pacing in force must start from the clamped value too, not only the stored config.
    EXPECT_EQ(agent.current_pacing(), c.want_pacing);
    EXPECT_EQ(agent.config().keepalive_interval, c.want_keepalive);
  }
}

TEST(IceAgent, RefusesNineServers) {
  IceConfig stun;
  // Nine copies of one address are enough to be refused, so the limit counts entries and not
  // distinct servers.
  stun.stun_servers.assign(9, addr("192.0.2.1:3478"));
  auto refused = IceAgent::create(std::move(stun), *IceCredentials::make(kLocalUfrag, kLocalPassword, 32),
                                  IceRole::Controlling, 1);
  // The result must hold an error before its text is read on the next line.
  ASSERT_FALSE(refused);
  EXPECT_EQ(nat::ice_error_text(refused.error()), "more streams, addresses or servers than the agent handles");
  IceConfig turn;
  // TURN servers have their own limit. The entries are default-made, and only the refusal is
  // checked here, not its text.
  turn.turn_servers.resize(9);
  EXPECT_FALSE(IceAgent::create(std::move(turn), *IceCredentials::make(kLocalUfrag, kLocalPassword, 32),
                                IceRole::Controlling, 1));
  IceConfig eight;
  // Eight entries pass, so the limit is inclusive.
  eight.stun_servers.assign(8, addr("192.0.2.1:3478"));
  EXPECT_TRUE(IceAgent::create(std::move(eight), *IceCredentials::make(kLocalUfrag, kLocalPassword, 32),
                               IceRole::Controlling, 1));
}

TEST(IceAgent, CredentialShapes) {
  // The third argument is the longest username fragment allowed. Here the fragment has its
  // shortest accepted length, 4, and the password its shortest, 22; the next two lines take one
  // character off each.
  EXPECT_TRUE(IceCredentials::make("abcd", std::string(22, 'p'), 32));
  EXPECT_FALSE(IceCredentials::make("abc", std::string(22, 'p'), 32));
  EXPECT_FALSE(IceCredentials::make("abcd", std::string(21, 'p'), 32));
  EXPECT_FALSE(IceCredentials::make(std::string(33, 'u'), std::string(22, 'p'), 32));
  // The same 33 characters that fail with a limit of 32 pass with 256, so the limit comes from the
  // caller.
  EXPECT_TRUE(IceCredentials::make(std::string(33, 'u'), std::string(22, 'p'), 256));
  // A colon is refused because it separates the two fragments in USERNAME, while plus, slash and
  // digits are allowed.
  EXPECT_FALSE(IceCredentials::make("ab:d", std::string(22, 'p'), 32));
  EXPECT_TRUE(IceCredentials::make("a+/9", std::string(256, 'p'), 32));
  // The password limit is 256 whatever the third argument says: 256 characters pass above and 257
  // fail.
  EXPECT_FALSE(IceCredentials::make("abcd", std::string(257, 'p'), 32));
}

TEST(IceAgent, TransactionIdPoolHoldsThirtyTwo) {
  IceAgent agent = make_agent();
  // One id more than the pool holds. The extra one must be ignored and must not push out an older
  // id, which the transaction id of the first check shows further down.
  for (uint32_t i = 0; i < 33; ++i) agent.supply_transaction_id(id_of(i));
  EXPECT_EQ(agent.transaction_ids_wanted(), 0u);
  // One id is used by the first check: the pool then lacks one.
  ASSERT_TRUE(agent.add_stream(std::span(&kHostA, 1)));
  agent.add_local_candidate(host(0, 1, "10.0.0.1:5000", 100));
  agent.add_remote_candidate(remote(0, 1, "10.0.0.2:6000", 200));
  far_credentials(agent, 0);
  agent.start_checks(at_ms(0));
  // The first check is due at the very time the checks start, so no pacing interval has to pass.
  agent.handle_timeout(at_ms(0));
  EXPECT_EQ(agent.transaction_ids_wanted(), 1u);
  const auto sent = drain(agent);
  ASSERT_EQ(sent.size(), 1u);
  // The 33rd id was ignored: the check carries the first.
  EXPECT_EQ(nat::StunMessage::parse(sent[0].payload)->transaction_id(), id_of(0));
  // The drain above emptied the queue, and sending a check raises no event by itself.
  EXPECT_FALSE(agent.poll_transmit());
  EXPECT_FALSE(agent.poll_event());
}

TEST(IceAgent, TransmitQueueDropsBeyond256) {
  IceAgent agent = make_agent();
  ASSERT_TRUE(agent.add_stream(std::span(&kHostA, 1)));
  const size_t local = *agent.add_local_candidate(host(0, 1, "10.0.0.1:5000", 100));
  const std::vector<uint8_t> message{1, 2, 3};
  // Exactly fills the queue, so that the next datagram is the first to be dropped.
  for (int i = 0; i < 256; ++i) agent.send_from_candidate(local, addr("10.0.0.2:6000"), message);
  EXPECT_EQ(agent.queued_transmits(), 256u);
  EXPECT_EQ(agent.dropped_datagrams(), 0u);
  // The newest datagram is dropped and those already waiting stay. The drop is counted, and the
  // call has no other visible effect on the queue.
  agent.send_from_candidate(local, addr("10.0.0.2:6000"), message);
  EXPECT_EQ(agent.queued_transmits(), 256u);
  EXPECT_EQ(agent.dropped_datagrams(), 1u);
  // A response finds no room once 128 wait.
  agent.send_from_candidate(local, addr("10.0.0.2:6000"), message, true);
  // The last argument of the call above marks the datagram as a response. With 256 waiting, it is
  // over the lower limit for responses as well, so the count goes from 1 to 2.
  EXPECT_EQ(agent.dropped_datagrams(), 2u);
  const auto first = agent.poll_transmit();
  EXPECT_EQ(first->source, addr("10.0.0.1:5000"));
  EXPECT_EQ(first->destination, addr("10.0.0.2:6000"));
  EXPECT_EQ(first->payload, message);
  EXPECT_FALSE(first->over_stream);
  // An index out of range queues nothing.
  agent.send_from_candidate(99, addr("10.0.0.2:6000"), message);
  // 256 less the one polled above. The call with index 99 added nothing.
  EXPECT_EQ(agent.queued_transmits(), 255u);
}

// Pair priority depends on which side is controlling, so a change of role must update pairs that
// already exist. Setting the role the agent already has must do nothing.
TEST(IceAgent, SetRoleRecomputesPriorityOnce) {
  IceAgent agent = make_agent(IceRole::Controlled);
  ASSERT_TRUE(agent.add_stream(std::span(&kHostA, 1)));
  agent.add_local_candidate(host(0, 1, "10.0.0.1:5000", 100));
  agent.add_remote_candidate(remote(0, 1, "10.0.0.2:6000", 200));
  far_credentials(agent, 0);
  agent.start_checks(at_ms(0));
  ASSERT_EQ(agent.check_list().size(), 1u);
  // The far end is controlling here, so G is 200 and D is 100: 100 * 2^32 + 2 * 200 + 1. The last
  // 1 is there because G is greater than D.
  EXPECT_EQ(agent.check_list()[0].priority, 429496730001u);
  agent.set_role(IceRole::Controlled);
  EXPECT_FALSE(agent.poll_event());
  agent.set_role(IceRole::Controlling);
  // With the roles turned round, G is 100 and D is 200. Only the final 1 goes away, giving
  // 429496730000.
  EXPECT_EQ(agent.check_list()[0].priority, 429496730000u);
  const auto e = events(agent);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], IceEvent(ice_event::RoleChanged{IceRole::Controlling}));
}

TEST(IceAgent, LocalCandidatesLeaveOutPeerReflexive) {
  IceAgent agent = make_agent();
  ASSERT_TRUE(agent.add_stream(std::span(&kHostA, 1)));
  agent.add_local_candidate(host(0, 1, "10.0.0.1:5000", 100));
  IceLocalCandidate prflx = host(0, 1, "203.0.113.1:7000", 90, "p");
  // The helper makes a host candidate, so the type is changed by hand. The agent still takes the
  // candidate into its record, but the list for the far end must leave it out.
  prflx.candidate_type = IceCandidateType::PeerReflexive;
  agent.add_local_candidate(prflx);
  const auto listed = agent.local_candidates(0);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].value(), "1 1 UDP 100 10.0.0.1 5000 typ host");
  // A stream index that does not exist gives an empty list and not a failure.
  EXPECT_TRUE(agent.local_candidates(1).empty());
}

// ---------------- The check list ----------------

TEST(IceCheckList, PairPriorityFormula) {
  // The first argument is the controlling side's priority G, the second is D. The smaller goes
  // into the high 32 bits and twice the larger is added: 100 and 200 give 100 * 2^32 + 400.
  // Swapping them adds the 1 for G greater than D.
  EXPECT_EQ(pair_priority(100, 200), (uint64_t{100} << 32) + 400);
  EXPECT_EQ(pair_priority(200, 100), (uint64_t{100} << 32) + 400 + 1);
  // G is limited to 2^31 - 1 and compared with the unlimited D.
  EXPECT_EQ(pair_priority(0xFFFFFFFF, 0xFFFFFFFF), (uint64_t{2147483647} << 32) + 2 * uint64_t{2147483647});
}

TEST(IceCheckList, SixPairsOneWaitingPerFoundation) {
  IceAgent agent = make_agent();
  // Both addresses belong to component 1, so each local candidate can pair with each of the three
  // remote ones: 2 x 3 = 6 pairs.
  const IceStreamAddress two[] = {{1, addr("10.0.0.1:5000")}, {1, addr("10.0.0.3:5000")}};
  ASSERT_TRUE(agent.add_stream(two));
  agent.add_local_candidate(host(0, 1, "10.0.0.1:5000", 2000, "a"));
  agent.add_local_candidate(host(0, 1, "10.0.0.3:5000", 1000, "b"));
  agent.add_remote_candidate(remote(0, 1, "10.0.0.2:6000", 300, "x"));
  // It has the same foundation x as the candidate before it, so with each local candidate these
  // two share one pair foundation and only one of the two pairs may start as Waiting.
  agent.add_remote_candidate(remote(0, 1, "10.0.0.4:6000", 200, "x"));
  agent.add_remote_candidate(remote(0, 1, "10.0.0.5:6000", 100, "y"));
  far_credentials(agent, 0);
  agent.start_checks(at_ms(0));
  ASSERT_EQ(agent.check_list().size(), 6u);
  size_t waiting = 0;
  for (const auto& p : agent.check_list()) waiting += p.state == PairState::Waiting;
  // Foundations (a,x), (a,y), (b,x), (b,y): four Waiting, two Frozen.
  EXPECT_EQ(waiting, 4u);
  // The list is kept in falling order of priority, and equal neighbours are allowed.
  for (size_t i = 1; i < agent.check_list().size(); ++i)
    EXPECT_GE(agent.check_list()[i - 1].priority, agent.check_list()[i].priority);
  // Forming again adds nothing.
  ASSERT_TRUE(agent.set_remote_stream(0, far_description(), at_ms(10)));
  EXPECT_EQ(agent.check_list().size(), 6u);
}

// Two local and three remote candidates could give six pairs. Only IPv4 with IPv4 and link-local
// with link-local remain, which makes two.
TEST(IceCheckList, NoFamilyOrLinkLocalMixing) {
  IceAgent agent = make_agent();
  const IceStreamAddress addresses[] = {{1, addr("10.0.0.1:5000")}, {1, addr("[fe80::1]:5000")}};
  ASSERT_TRUE(agent.add_stream(addresses));
  agent.add_local_candidate(host(0, 1, "10.0.0.1:5000", 100, "a"));
  agent.add_local_candidate(host(0, 1, "[fe80::1]:5000", 100, "b"));
  agent.add_remote_candidate(remote(0, 1, "[2001:db8::2]:6000", 100, "x"));
  agent.add_remote_candidate(remote(0, 1, "[fe80::2]:6000", 100, "y"));
  agent.add_remote_candidate(remote(0, 1, "10.0.0.2:6000", 100, "z"));
  far_credentials(agent, 0);
  agent.start_checks(at_ms(0));
  ASSERT_EQ(agent.check_list().size(), 2u);
  for (const auto& p : agent.check_list()) {
    const auto& l = agent.local_candidate_list()[p.local].address;
    const auto& r = agent.remote_candidates()[p.remote].address;
    EXPECT_EQ(l.ip.family(), r.ip.family());
    if (l.ip.is_v6()) {
      // The global address 2001:db8::2 is of the same family, but the link-local candidate must
      // not be paired with it.
      EXPECT_EQ(r, addr("[fe80::2]:6000"));
    }
  }
}

// When the streams together have more pairs than allowed, pairs are taken one at a time from the
// stream with the most, and on a tie from the one with the highest index.
TEST(IceCheckList, QuotasTakeFromLargestHighestIndexFirst) {
  struct Case {
    std::vector<size_t> counts;
    std::vector<size_t> want;
  };
  // The total must come down to 100. 60+30+30 is 20 over, all taken from the first stream.
  // 50+50+10 is 10 over: the second stream gives one (50, 49), then the first (49, 49), and so on
  // to 45 and 45. 40+30 is under the limit and stays.
  const Case cases[] = {{{60, 30, 30}, {40, 30, 30}}, {{50, 50, 10}, {45, 45, 10}}, {{40, 30}, {40, 30}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.counts));
    IceConfig config;
    // A stream here has up to 60 remote candidates, more than the default of 32 allows. The limit
    // counts per stream: the first case adds 120 in all and loses none to it.
    config.max_remote_candidates = 100;
    IceAgent agent = make_agent(IceRole::Controlling, std::move(config));
    for (size_t s = 0; s < c.counts.size(); ++s) {
      const IceStreamAddress a{1, addr("10.0.0.1:" + std::to_string(5000 + s))};
      ASSERT_TRUE(agent.add_stream(std::span(&a, 1)));
      agent.add_local_candidate(host(s, 1, "10.0.0.1:" + std::to_string(5000 + s), 100, "h" + std::to_string(s)));
    }
    for (size_t s = 0; s < c.counts.size(); ++s) {
      // Each remote address differs and priorities fall with r. With one local candidate per
      // stream, the number of remotes is also the number of pairs before the quotas apply.
      for (size_t r = 0; r < c.counts[s]; ++r)
        agent.add_remote_candidate(remote(s, 1, "10.1." + std::to_string(s) + "." + std::to_string(r + 1) + ":6000",
                                          static_cast<uint32_t>(1000 - r)));
      far_credentials(agent, s);
    }
    // Checks start only once every stream has its candidates, so the quotas are worked out over
    // the full counts.
    agent.start_checks(at_ms(0));
    std::vector<size_t> got(c.counts.size(), 0);
    for (const auto& p : agent.check_list()) ++got[p.stream];
    EXPECT_EQ(got, c.want);
  }
}

// Pruning goes by priority, but a pair waiting in the triggered queue is exempt, and that queue is
// served before the ordinary Waiting pairs.
TEST(IceCheckList, TriggeredPairSurvivesPruneAndGoesFirst) {
  IceConfig config;
  config.max_pairs = 3;
  IceAgent agent = make_agent(IceRole::Controlled, std::move(config));
  ASSERT_TRUE(agent.add_stream(std::span(&kHostA, 1)));
  const size_t local = *agent.add_local_candidate(host(0, 1, "10.0.0.1:5000", 100));
  agent.add_remote_candidate(remote(0, 1, "10.0.0.2:6000", 200, "a"));
  agent.add_remote_candidate(remote(0, 1, "10.0.0.3:6000", 200, "b"));
  far_credentials(agent, 0);
  agent.start_checks(at_ms(0));
  // A check from an unknown address: a peer-reflexive candidate and a
  // triggered pair of low priority.
  agent.receive(agent.local_candidate_list()[local].socket, addr("10.0.0.9:6000"), far_check(50, false, true, 1), at_ms(0));
  // Throws away the answer to the far end's check, so that the later drain returns only the
  // agent's own check.
  drain(agent);
  ASSERT_EQ(agent.check_list().size(), 3u);
  // The queue holds pair ids. The id still finds the pair after the list has been formed again and
  // its order has changed.
  const uint32_t triggered = agent.streams()[0].triggered.front();
  agent.add_remote_candidate(remote(0, 1, "10.0.0.4:6000", 5000, "c"));
  agent.add_remote_candidate(remote(0, 1, "10.0.0.5:6000", 5000, "d"));
  // Setting the description again forms the list with the two new candidates, giving five possible
  // pairs for three places.
  ASSERT_TRUE(agent.set_remote_stream(0, far_description(), at_ms(1)));
  // Quota 3 keeps the first three by priority; the queued pair stays too.
  ASSERT_EQ(agent.check_list().size(), 4u);
  ASSERT_NE(std::as_const(agent).find_pair(triggered), nullptr);
  size_t abandoned = 0;
  for (const auto& r : agent.pair_reports()) abandoned += r.outcome == PairFailure{PairFailure::Kind::Abandoned};
  // Candidates c and d rank highest, and one of a and b takes the third place. The other is the
  // one abandoned. The triggered pair has the lowest priority, since 50 is the smaller side, and
  // stays only because it is queued.
  EXPECT_EQ(abandoned, 1u);
  // The triggered pair is checked first although Waiting pairs rank higher.
  agent.supply_transaction_id(id_of(1));
  agent.handle_timeout(at_ms(1));
  const auto sent = drain(agent);
  // One id was supplied, so only one check can go out and it shows which pair was chosen.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination, addr("10.0.0.9:6000"));
}

TEST(IceCheckList, ReportsKeepTwoHundred) {
  IceConfig config;
  // Both limits are raised above 201 so that no pair is pruned and only the limit on reports takes
  // effect.
  config.max_pairs = 1000;
  config.max_remote_candidates = 300;
  IceAgent agent = make_agent(IceRole::Controlling, std::move(config));
  ASSERT_TRUE(agent.add_stream(std::span(&kHostA, 1)));
  agent.add_local_candidate(host(0, 1, "10.0.0.1:5000", 100));
  for (int r = 0; r < 201; ++r)
    agent.add_remote_candidate(remote(0, 1, "10.2." + std::to_string(r / 200) + "." + std::to_string(r % 200 + 1) + ":6000",
                                      static_cast<uint32_t>(5000 - r), "f" + std::to_string(r)));
  far_credentials(agent, 0);
  agent.start_checks(at_ms(0));
  ASSERT_EQ(agent.check_list().size(), 201u);
  ASSERT_EQ(agent.pair_reports().size(), 200u);
  // None was decided: the oldest (pair id 0) went.
  EXPECT_EQ(agent.pair_reports().front().pair_id, 1u);
  // Ids 0 to 200 are 201 reports. Dropping id 0 leaves 1 to 200.
  EXPECT_EQ(agent.pair_reports().back().pair_id, 200u);
}

// ---------------- Connectivity checks ----------------

struct OnePair {
  // The agent under test, with one stream, one local and one remote candidate, which gives a
  // single pair. The constructor starts the checks at time 0 but sends nothing; the first check
  // goes out with step(0).
  IceAgent agent;
  uint32_t ids = 0;
  size_t local = 0;
  // The first two bytes of each id supplied. Tests rely on them where the agent derives a value
  // from an id: the new tie-breaker after a role conflict, and the time to the next consent check.
  uint8_t prefix[2] = {0x42, 0x42};
  explicit OnePair(IceRole role = IceRole::Controlling, IceConfig config = {}, uint8_t first = 0x42,
                   uint8_t second = 0x42)
      : agent(make_agent(role, std::move(config))), prefix{first, second} {
    // EXPECT is used because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(agent.add_stream(std::span(&kHostA, 1)));
    local = *agent.add_local_candidate(host(0, 1, "10.0.0.1:5000", 100));
    agent.add_remote_candidate(remote(0, 1, "10.0.0.2:6000", 200));
    far_credentials(agent, 0);
    fill_ids(agent, ids, prefix[0], prefix[1]);
    agent.start_checks(at_ms(0));
  }
  // Refills the id pool before running the timers, so that a due check is never held back for want
  // of an id. It then empties the transmit queue, so the result also contains answers queued since
  // the last drain.
  std::vector<IceTransmit> step(uint64_t ms) {
    fill_ids(agent, ids, prefix[0], prefix[1]);
    agent.handle_timeout(at_ms(ms));
    return drain(agent);
  }
};

// The expected values fit 50 ms for each Waiting pair, held between 500 and 5000 ms: 4 pairs give
// 200, raised to 500; 12 give 600; 200 give 10000, cut to 5000.
TEST(IceChecks, RtoFollowsWaitingPairs) {
  struct Case {
    int pairs;
    uint32_t want_ms;
  };
  for (const Case c : {Case{4, 500}, Case{12, 600}, Case{200, 5000}}) {
    SCOPED_TRACE(c.pairs);
    IceConfig config;
    config.max_pairs = 1000;
    config.max_remote_candidates = 1000;
    IceAgent agent = make_agent(IceRole::Controlling, std::move(config));
    ASSERT_TRUE(agent.add_stream(std::span(&kHostA, 1)));
    agent.add_local_candidate(host(0, 1, "10.0.0.1:5000", 100));
    // Each remote has its own foundation. With a shared one, all but one pair would start Frozen
    // and not count as Waiting.
    for (int r = 0; r < c.pairs; ++r)
      agent.add_remote_candidate(remote(0, 1, "10.3." + std::to_string(r / 250) + "." + std::to_string(r % 250 + 1) + ":6000",
                                        100, "f" + std::to_string(r)));
    far_credentials(agent, 0);
    agent.start_checks(at_ms(0));
    EXPECT_EQ(agent.check_rto_millis_for_test(), c.want_ms);
  }
}

TEST(IceChecks, UnansweredCheckSentSevenTimesThenTimedOut) {
  OnePair f;
  std::vector<uint64_t> sent_at;
  // Runs past 39.5 s, when the check gives up, in steps that land exactly on each resend time.
  for (uint64_t ms = 0; ms <= 40'000; ms += 50) {
    for (const auto& t : f.step(ms))
      if (is_binding_request(t)) sent_at.push_back(ms);
  }
  // The wait starts at 500 ms and doubles: 500, 1000, 2000, 4000, 8000 and 16000 add up to 31500.
  // The last send is followed by 8 s more, which gives 39.5 s.
  EXPECT_EQ(sent_at, (std::vector<uint64_t>{0, 500, 1500, 3500, 7500, 15500, 31500}));
  ASSERT_EQ(f.agent.pair_reports().size(), 1u);
  EXPECT_EQ(f.agent.pair_reports()[0].outcome, PairFailure{PairFailure::Kind::TimedOut});
  // Failed at 39.5 s: the stream fails then too (its 39.5 s window has passed).
  const auto e = events(f.agent);
  // With one stream, its failure is also the failure of all, so both events come, the stream's own
  // first.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], IceEvent(ice_event::StreamFailed{0}));
  EXPECT_EQ(e[1], IceEvent(ice_event::AllFailed{}));
}

TEST(IceChecks, AnswersDecideThePair) {
  struct Case {
    const char* name;
    bool error;
    uint16_t code;
    // Where the answer comes from. It must be the address the check was sent to, otherwise even a
    // success response fails the pair.
    const char* from;
    std::optional<PairFailure> want;
    PairState state;
  };
  const Case cases[] = {
      {"success", false, 0, "10.0.0.2:6000", std::nullopt, PairState::Succeeded},
      {"not symmetric", false, 0, "10.0.0.9:6000", PairFailure{PairFailure::Kind::NotSymmetric}, PairState::Failed},
      {"refused", true, 401, "10.0.0.2:6000", PairFailure{PairFailure::Kind::Refused, 401}, PairState::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the controlled role the agent does not nominate, so a success is not followed by a second
    // check that would change the pair.
    OnePair f(IceRole::Controlled);
    const auto sent = f.step(0);
    ASSERT_EQ(sent.size(), 1u);
    const auto answer = c.error ? error_to(sent[0], c.code) : success_to(sent[0], addr("10.0.0.1:5000"));
    f.agent.receive(f.agent.local_candidate_list()[f.local].socket, addr(c.from), answer, at_ms(10));
    // An empty outcome stands for success and also for a pair not yet decided, so the state is
    // checked as well.
    EXPECT_EQ(f.agent.pair_reports()[0].outcome, c.want);
    EXPECT_EQ(f.agent.check_list()[0].state, c.state);
    EXPECT_EQ(f.agent.valid_list().size(), c.want ? 0u : 1u);
    // A repeated answer finds no transaction.
    f.agent.receive(f.agent.local_candidate_list()[f.local].socket, addr(c.from), answer, at_ms(11));
    // The first answer ended the transaction, so the repeat must not add a second valid pair.
    EXPECT_EQ(f.agent.valid_list().size(), c.want ? 0u : 1u);
  }
}

// A 487 answer means both ends claim the same role. The agent gives up the controlling role, and
// the pair goes back to Waiting for another check instead of failing.
TEST(IceChecks, RoleConflictSwitchesOnce) {
  OnePair f(IceRole::Controlling);
  auto sent = f.step(0);
  ASSERT_EQ(sent.size(), 1u);
  f.agent.receive(f.agent.local_candidate_list()[f.local].socket, addr("10.0.0.2:6000"), error_to(sent[0], 487), at_ms(10));
  EXPECT_EQ(f.agent.role(), IceRole::Controlled);
  EXPECT_EQ(f.agent.check_list()[0].state, PairState::Waiting);
  EXPECT_FALSE(f.agent.pair_reports()[0].outcome.has_value());
  // The new tie-breaker is the first 8 bytes of the next pooled id.
  EXPECT_EQ(f.agent.tie_breaker(), 0x4242000000000000u);
  // The re-sent check carries ICE-CONTROLLED, and one RoleChanged was queued.
  sent = f.step(50);
  // The new check goes out with the next paced step, 50 ms after the first one.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(nat::StunMessage::parse(sent[0].payload)->attribute(nat::stun_attr::IceControlled));
  EXPECT_EQ(events(f.agent).size(), 1u);
}

// With a single pair there is nothing better to wait for, so nomination follows the first success
// without delay. It takes two checks: a plain one to prove the pair, then one with USE-CANDIDATE.
TEST(IceChecks, ControllingNominatesBestPairAtOnce) {
  OnePair f(IceRole::Controlling);
  auto sent = f.step(0);
  f.agent.receive(f.agent.local_candidate_list()[f.local].socket, addr("10.0.0.2:6000"), success_to(sent[0], addr("10.0.0.1:5000")), at_ms(10));
  sent = f.step(60);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(nat::StunMessage::parse(sent[0].payload)->has_use_candidate());
  // The pair is selected only when the nominating check is answered, which is why completed_at is
  // 70 ms and not 60.
  f.agent.receive(f.agent.local_candidate_list()[f.local].socket, addr("10.0.0.2:6000"), success_to(sent[0], addr("10.0.0.1:5000")), at_ms(70));
  const auto e = events(f.agent);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], IceEvent(ice_event::Selected{0, addr("10.0.0.1:5000"), addr("10.0.0.2:6000"),
                                               IceCandidateType::Host, IceCandidateType::Host, 1}));
  EXPECT_EQ(e[1], IceEvent(ice_event::AllCompleted{}));
  EXPECT_EQ(f.agent.completed_at(), at_ms(70));
}

// A valid pair is not nominated at once while a higher one is still being checked. It waits 1 s
// from the first valid pair for the better one to finish.
TEST(IceChecks, NominationWaitsForBetterPendingPair) {
  IceAgent agent = make_agent(IceRole::Controlling);
  ASSERT_TRUE(agent.add_stream(std::span(&kHostA, 1)));
  const size_t local = *agent.add_local_candidate(host(0, 1, "10.0.0.1:5000", 100));
  agent.add_remote_candidate(remote(0, 1, "10.0.0.2:6000", 200, "x"));
  agent.add_remote_candidate(remote(0, 1, "10.0.0.3:6000", 100, "y"));
  far_credentials(agent, 0);
  uint32_t ids = 0;
  fill_ids(agent, ids);
  agent.start_checks(at_ms(0));
  agent.handle_timeout(at_ms(0));
  auto first = drain(agent);  // the better pair, to 10.0.0.2: left unanswered
  fill_ids(agent, ids);
  agent.handle_timeout(at_ms(50));
  auto second = drain(agent);  // the lower pair
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].destination, addr("10.0.0.3:6000"));
  agent.receive(agent.local_candidate_list()[local].socket, addr("10.0.0.3:6000"), success_to(second[0], addr("10.0.0.1:5000")), at_ms(60));
  // Before 1 s after the first valid pair: no nomination.
  fill_ids(agent, ids);
  agent.handle_timeout(at_ms(1000));
  // Resends of the unanswered check may be in this drain, but none of them may nominate.
  for (const auto& t : drain(agent)) EXPECT_FALSE(nat::StunMessage::parse(t.payload)->has_use_candidate());
  // The success came at 60 ms, so the wait ends at 1060. The agent must report this time, or a
  // caller that sleeps until poll_timeout would nominate late.
  EXPECT_EQ(agent.poll_timeout().value(), at_ms(1060));
  fill_ids(agent, ids);
  agent.handle_timeout(at_ms(1060));
  const auto nominating = drain(agent);
  ASSERT_EQ(nominating.size(), 1u);
  EXPECT_TRUE(nat::StunMessage::parse(nominating[0].payload)->has_use_candidate());
  EXPECT_EQ(nominating[0].destination, addr("10.0.0.3:6000"));
}

// Only the first check is answered. The nominating check goes out at 50 ms and runs out 39.5 s
// later, at 39550. The stream then fails even though its pair had been valid.
TEST(IceChecks, NominatingCheckTimeoutFailsStream) {
  OnePair f(IceRole::Controlling);
  auto sent = f.step(0);
  f.agent.receive(f.agent.local_candidate_list()[f.local].socket, addr("10.0.0.2:6000"), success_to(sent[0], addr("10.0.0.1:5000")), at_ms(10));
  std::vector<IceEvent> seen;
  for (uint64_t ms = 50; ms <= 45'000; ms += 50) {
    // The datagrams are discarded, which leaves every check from here on unanswered.
    f.step(ms);
    for (auto& e : events(f.agent)) seen.push_back(e);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], IceEvent(ice_event::StreamFailed{0}));
  EXPECT_EQ(seen[1], IceEvent(ice_event::AllFailed{}));
}

// No id has been supplied, so the paced step at 5 ms cannot send.
TEST(IceChecks, EmptyPoolMakesPacedStepDueAgain) {
  IceAgent agent = make_agent();
  ASSERT_TRUE(agent.add_stream(std::span(&kHostA, 1)));
  agent.add_local_candidate(host(0, 1, "10.0.0.1:5000", 100));
  agent.add_remote_candidate(remote(0, 1, "10.0.0.2:6000", 200));
  far_credentials(agent, 0);
  agent.start_checks(at_ms(0));
  agent.handle_timeout(at_ms(5));
  EXPECT_EQ(agent.queued_transmits(), 0u);
  // The step stays due at 5 ms and is not moved on by a pacing interval, so the check can go as
  // soon as an id arrives.
  EXPECT_EQ(agent.poll_timeout(), at_ms(5));
  agent.supply_transaction_id(id_of(1));
  agent.handle_timeout(at_ms(5));
  EXPECT_EQ(agent.queued_transmits(), 1u);
}

// AllCompleted needs every stream selected and AllFailed needs every stream failed. With one of
// each, neither event may come.
TEST(IceChecks, MixedOutcomeRaisesNeitherAllEvent) {
  IceAgent agent = make_agent(IceRole::Controlled);
  const IceStreamAddress a{1, addr("10.0.0.1:5000")};
  const IceStreamAddress b{1, addr("10.0.0.1:5002")};
  ASSERT_TRUE(agent.add_stream(std::span(&a, 1)));
  ASSERT_TRUE(agent.add_stream(std::span(&b, 1)));
  const size_t la = *agent.add_local_candidate(host(0, 1, "10.0.0.1:5000", 100, "a"));
  agent.add_local_candidate(host(1, 1, "10.0.0.1:5002", 100, "b"));
  agent.add_remote_candidate(remote(0, 1, "10.0.0.2:6000", 200));
  agent.add_remote_candidate(remote(1, 1, "10.0.0.2:6002", 200));
  far_credentials(agent, 0);
  far_credentials(agent, 1);
  uint32_t ids = 0;
  fill_ids(agent, ids);
  agent.start_checks(at_ms(0));
  // The far end nominates stream 0's pair; stream 1 is never answered.
  agent.receive(agent.local_candidate_list()[la].socket, addr("10.0.0.2:6000"), far_check(300, true, true, 1), at_ms(0));
  std::vector<IceEvent> seen;
  // 45 s is long enough for the unanswered check of stream 1 to run out.
  for (uint64_t ms = 0; ms <= 45'000; ms += 50) {
    fill_ids(agent, ids);
    agent.handle_timeout(at_ms(ms));
    // Answers everything sent to the stream 0 peer, including the later consent checks. Without
    // those answers consent would run out after 30 s and add a ConsentLost event.
    for (const auto& t : drain(agent))
      if (is_binding_request(t) && t.destination == addr("10.0.0.2:6000"))
        agent.receive(agent.local_candidate_list()[la].socket, t.destination, success_to(t, addr("10.0.0.1:5000")), at_ms(ms));
    for (auto& e : events(agent)) seen.push_back(e);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ice_event::Selected>(seen[0]));
  EXPECT_EQ(seen[1], IceEvent(ice_event::StreamFailed{1}));
  // The time is set although one stream failed: it needs no stream left undecided, not success on
  // all of them.
  EXPECT_TRUE(agent.completed_at().has_value());
}

// ---------------- Serving the far end's checks ----------------

TEST(IceServing, PriorityMustBeValid) {
  struct Case {
    std::optional<uint32_t> priority;
    std::optional<uint16_t> want_error;
  };
  // A valid PRIORITY is 1 to 2^31 - 1. Zero, 2147483648 and a missing attribute are all refused
  // with 400.
  const Case cases[] = {{1000, std::nullopt}, {0, 400}, {2147483648u, 400}, {std::nullopt, 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority.value_or(12345));
    OnePair f(IceRole::Controlled);
    // Sends and drains the agent's own first check, so that the later drain holds only the answer.
    f.step(0);
    std::vector<uint8_t> request;
    if (c.priority) {
      request = far_check(*c.priority, false, true, 1);
    } else {
      // A check without PRIORITY, written by hand.
      nat::StunWriter writer(nat::StunClass::Request, nat::stun_method::Binding, id_of(9, 0x77, 0x77));
      // The receiver's fragment comes first in USERNAME, so in a check from the far end the
      // agent's own fragment leads.
      const std::string username = std::string(kLocalUfrag) + ":" + std::string(kRemoteUfrag);
      writer.add_attribute(nat::stun_attr::Username, {reinterpret_cast<const uint8_t*>(username.data()), username.size()});
      // The key is the password of the agent that receives the check. Integrity covers what was
      // written before it and the fingerprint must be last, so the order of these calls matters.
      writer.add_message_integrity({reinterpret_cast<const uint8_t*>(kLocalPassword.data()), kLocalPassword.size()});
      writer.add_fingerprint();
      request = std::move(writer).take();
    }
    f.agent.receive(f.agent.local_candidate_list()[f.local].socket, addr("10.0.0.2:6000"), request, at_ms(1));
    const auto answers = drain(f.agent);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(error_code(answers[0]), c.want_error);
    if (c.want_error) {
      const auto m = nat::StunMessage::parse(answers[0].payload);
      const auto reason = m->error_code()->reason;
      // The same reason text is used for a value out of range as for a missing one.
      EXPECT_EQ(std::string(reason.begin(), reason.end()), "missing priority");
    }
  }
}

// A check with another username fragment is dropped in silence. Not even an error answer is
// queued.
TEST(IceServing, ForeignUfragUnanswered) {
  OnePair f(IceRole::Controlled);
  f.step(0);
  f.agent.receive(f.agent.local_candidate_list()[f.local].socket, addr("10.0.0.2:6000"), far_check(1000, false, true, 1, "OthR"), at_ms(1));
  EXPECT_EQ(f.agent.queued_transmits(), 0u);
}

// A check from an unknown address creates a remote candidate whose foundation is a tilde and a
// running number. The third check comes from a known address again and must not create another.
TEST(IceServing, PeerReflexiveCandidatesNumbered) {
  OnePair f(IceRole::Controlled);
  f.step(0);
  f.agent.receive(f.agent.local_candidate_list()[f.local].socket, addr("10.0.0.7:6000"), far_check(1000, false, true, 1), at_ms(1));
  f.agent.receive(f.agent.local_candidate_list()[f.local].socket, addr("10.0.0.8:6000"), far_check(1000, false, true, 2), at_ms(2));
  f.agent.receive(f.agent.local_candidate_list()[f.local].socket, addr("10.0.0.7:6000"), far_check(1000, false, true, 3), at_ms(3));
  const auto& remotes = f.agent.remote_candidates();
  ASSERT_EQ(remotes.size(), 3u);
  EXPECT_EQ(remotes[1].foundation, "~1");
  EXPECT_EQ(remotes[1].candidate_type, IceCandidateType::PeerReflexive);
  // The priority is taken from the check's PRIORITY attribute.
  EXPECT_EQ(remotes[1].priority, 1000u);
  EXPECT_EQ(remotes[2].foundation, "~2");
  // One pair for each remote: the one added by the fixture and the two learned from checks.
  EXPECT_EQ(f.agent.check_list().size(), 3u);
}

TEST(IceServing, ThirtyThirdAddressStartsNoCheck) {
  OnePair f(IceRole::Controlled);
  f.step(0);
  // The fixture has already added one remote candidate, so 31 more reach the limit of 32.
  for (uint32_t i = 0; i < 31; ++i)
    f.agent.receive(f.agent.local_candidate_list()[f.local].socket, addr("10.4.0." + std::to_string(i + 1) + ":6000"), far_check(1000, false, true, i),
                         at_ms(1));
  ASSERT_EQ(f.agent.remote_candidates().size(), 32u);
  drain(f.agent);
  const size_t pairs = f.agent.check_list().size();
  // Over the limit, the check is still answered with success, but no candidate and no pair come
  // from it.
  f.agent.receive(f.agent.local_candidate_list()[f.local].socket, addr("10.5.0.1:6000"), far_check(1000, false, true, 40), at_ms(2));
  auto answers = drain(f.agent);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(error_code(answers[0]), std::nullopt);
  EXPECT_EQ(f.agent.remote_candidates().size(), 32u);
  EXPECT_EQ(f.agent.check_list().size(), pairs);
  f.agent.receive(f.agent.local_candidate_list()[f.local].socket, addr("10.5.0.1:6000"), far_check(1000, true, true, 41), at_ms(3));
  answers = drain(f.agent);
  ASSERT_EQ(answers.size(), 1u);
  // With USE-CANDIDATE the far end asks for a pair that cannot be made, so the agent refuses
  // instead of answering with success.
  EXPECT_EQ(error_code(answers[0]), 400);
}

TEST(IceServing, UseCandidateOnSucceededPairSelectsAtOnce) {
  OnePair f(IceRole::Controlled);
  auto sent = f.step(0);
  f.agent.receive(f.agent.local_candidate_list()[f.local].socket, addr("10.0.0.2:6000"), success_to(sent[0], addr("10.0.0.1:5000")), at_ms(10));
  // In the controlled role a valid pair is not enough: nothing is selected until the far end
  // nominates.
  EXPECT_TRUE(events(f.agent).empty());
  // The pair has already succeeded, so this check selects it without another round trip.
  f.agent.receive(f.agent.local_candidate_list()[f.local].socket, addr("10.0.0.2:6000"), far_check(1000, true, true, 1), at_ms(20));
  const auto e = events(f.agent);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ice_event::Selected>(e[0]));
  EXPECT_EQ(f.agent.selected_pair(0, 1)->remote, addr("10.0.0.2:6000"));
}

TEST(IceServing, UseCandidateOnWaitingPairSelectsOnSuccess) {
  OnePair f(IceRole::Controlled);
  f.agent.receive(f.agent.local_candidate_list()[f.local].socket, addr("10.0.0.2:6000"), far_check(1000, true, true, 1), at_ms(0));
  drain(f.agent);
  // The nomination comes before the pair was checked, so it is only remembered on the pair and
  // takes effect when the agent's own check succeeds.
  EXPECT_TRUE(f.agent.check_list()[0].peer_nominated);
  auto sent = f.step(0);
  ASSERT_EQ(sent.size(), 1u);
  f.agent.receive(f.agent.local_candidate_list()[f.local].socket, addr("10.0.0.2:6000"), success_to(sent[0], addr("10.0.0.1:5000")), at_ms(10));
  EXPECT_TRUE(f.agent.selected_pair(0, 1).has_value());
}

// ---------------- Consent ----------------

struct SelectedPath : OnePair {
  // Brings a controlled agent to a selected pair at time 0, so the consent times in the tests
  // below count from 0. The two bytes become the start of each transaction id.
  explicit SelectedPath(uint8_t first = 0x42, uint8_t second = 0x42) : OnePair(IceRole::Controlled, {}, first, second) {
    f_select();
  }
  void f_select() {
    // The nomination arrives before the first step, so the success answered below selects the pair
    // at once.
    agent.receive(agent.local_candidate_list()[local].socket, addr("10.0.0.2:6000"), far_check(1000, true, true, 1), at_ms(0));
    auto sent = step(0);
    for (const auto& t : sent)
      if (is_binding_request(t)) agent.receive(agent.local_candidate_list()[local].socket, addr("10.0.0.2:6000"), success_to(t, addr("10.0.0.1:5000")), at_ms(0));
    EXPECT_TRUE(agent.selected_pair(0, 1).has_value());
    // Discards the events of the selection, so that tests see only what happens afterwards.
    events(agent);
  }
};

TEST(IceConsent, FirstCheckAtFiveSecondsLostAtThirty) {
  SelectedPath f;
  std::vector<uint64_t> checks;
  std::optional<uint64_t> lost_at;
  // Nothing is answered here, so the last consent is the one from time 0.
  for (uint64_t ms = 10; ms <= 31'000; ms += 10) {
    for (const auto& t : f.step(ms))
      if (is_binding_request(t)) checks.push_back(ms);
    for (const auto& e : events(f.agent))
      if (std::holds_alternative<ice_event::ConsentLost>(e)) lost_at = ms;
  }
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks[0], 5000u);
  // Between 5 s and the loss at 30 s there are 25 s. Gaps of 6 s allow 4 more checks after the
  // first and gaps of 4 s allow 6, hence 5 to 7.
  EXPECT_GE(checks.size(), 5u);
  EXPECT_LE(checks.size(), 7u);
  EXPECT_EQ(lost_at, 30'000u);
}

TEST(IceConsent, IntervalFromTransactionId) {
  struct Case {
    uint8_t first;
    uint8_t second;
    uint64_t want_ms;
  };
  // The first two id bytes place the interval between 4 and 6 s: 0x0000 gives the low end, 0x8000
  // the middle and 0xFFFF the high end.
  for (const Case c : {Case{0x00, 0x00, 4000}, Case{0x80, 0x00, 5000}, Case{0xFF, 0xFF, 6000}}) {
    SCOPED_TRACE(c.want_ms);
    SelectedPath f(c.first, c.second);
    std::vector<uint64_t> checks;
    // Steps of 1 ms show the exact time. The loop ends on the expected second check, so a late one
    // would be missing from the list and an early one would show a wrong time.
    for (uint64_t ms = 10; ms <= 5000 + c.want_ms; ms += 1) {
      for (const auto& t : f.step(ms))
        if (is_binding_request(t)) {
          checks.push_back(ms);
          f.agent.receive(f.agent.local_candidate_list()[f.local].socket, t.destination, success_to(t, addr("10.0.0.1:5000")), at_ms(ms));
        }
    }
    EXPECT_EQ(checks, (std::vector<uint64_t>{5000, 5000 + c.want_ms}));
  }
}

// A 403 answer withdraws consent, so the loss is reported on receipt and not at the 30 s limit.
TEST(IceConsent, RefusalWith403LosesConsentAtOnce) {
  SelectedPath f;
  const auto sent = f.step(5000);
  ASSERT_EQ(sent.size(), 1u);
  f.agent.receive(f.agent.local_candidate_list()[f.local].socket, addr("10.0.0.2:6000"), error_to(sent[0], 403), at_ms(5010));
  const auto e = events(f.agent);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], IceEvent(ice_event::ConsentLost{0, 1}));
}

TEST(IceConsent, AnsweredChecksKeepConsentAndSendNoKeepalive) {
  SelectedPath f;
  size_t indications = 0;
  // 120 s is four times the consent limit, so consent lasts only if each answer renews it.
  for (uint64_t ms = 10; ms <= 120'000; ms += 10) {
    for (const auto& t : f.step(ms)) {
      const auto m = nat::StunMessage::parse(t.payload);
      if (m->stun_class() == nat::StunClass::Indication) ++indications;
      if (m->stun_class() == nat::StunClass::Request)
        f.agent.receive(f.agent.local_candidate_list()[f.local].socket, t.destination, success_to(t, addr("10.0.0.1:5000")), at_ms(ms));
    }
    // Checked at every step, so that a loss of consent at any time shows up.
    EXPECT_TRUE(events(f.agent).empty());
  }
  // The consent checks already keep the path in use, so no separate keepalive indication is
  // needed.
  EXPECT_EQ(indications, 0u);
}

}  // namespace
}  // namespace tavrin::ice
