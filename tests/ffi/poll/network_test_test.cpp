// Network tests as successive polls see them: when each part finishes, what
// the one "network test" event says, and the quality estimate behind its echo.
#include <gtest/gtest.h>

#include "engine/call_quality.hpp"
#include "poll_doubles.hpp"

namespace tavrin::test {
namespace {

namespace ae = ua::agent_events;

// Puts network tests straight into the stack's poll state, polls at chosen times and looks for the
// record each one yields. A test's fields say what it waits for: an echo call, a server probe or a
// socket mapped for STUN. The doubles supply the answers as call statistics, agent events or NAT
// statuses, and a test ends once its parts are settled or its deadline passes. Time is only the
// number handed to the poll, so start() and poll_ok() must count from the same zero. The last test
// needs no poll and checks the quality estimate alone.
class NetworkTestTimeline : public PollFixture {
 protected:
  void SetUp() override {
    PollFixture::SetUp();
    poll_ok(0);
    seen_.clear();
    text_offsets_ = {TAVRIN_PAYLOAD_OFFSET(tavrin_network_test_event_t, local),
                     TAVRIN_PAYLOAD_OFFSET(tavrin_network_test_event_t, mapped)};
  }
  // The deadline is now_ms plus timeout_ms, so start(3, 0, 2000) runs out in the poll at 2000. No
  // part is switched on yet: the caller does that through the returned reference before polling,
  // or the next poll finishes the test.
  ffi::NetworkTest& start(uint32_t number, uint64_t now_ms, uint64_t timeout_ms = ffi::kDefaultNetworkTestTimeoutMs) {
    ffi::NetworkTest test;
    test.number = number;
    test.deadline = at(now_ms + timeout_ms);
    return stack_->state().poll.network_tests.emplace_back(test);
  }
  // Gives the first network test record in seen_, or null if none has come. Between two results
  // seen_ has to be cleared, or the older one is found again. The pointer reaches into seen_, so
  // don't keep it across a clear or another poll.
  const tavrin_network_test_event_t* finished() const {
    for (const SeenEvent& seen : seen_) {
      if (seen.record.kind == TAVRIN_EVENT_KIND_NETWORK_TEST) return &seen.record.payload.network_test;
    }
    return nullptr;
  }
  static engine::StreamStatistics echo(uint64_t received, uint64_t lost, uint64_t jitter_ms, uint64_t rtt_ms) {
    engine::StreamStatistics statistics;
    statistics.quality.received = received;
    statistics.quality.lost = lost;
    statistics.quality.jitter = util::Duration::from_millis(jitter_ms);
    // This fixed playout delay is part of the one-way delay: a 120 ms round trip gives 120 / 2 +
    // 40 = 100 ms.
    statistics.quality.delay = util::Duration::from_millis(40);
    statistics.round_trip = util::Duration::from_millis(rtt_ms);
    return statistics;
  }
};

TEST_F(NetworkTestTimeline, ATestWithNoPartsFinishesInTheFirstPoll) {
  start(1, 0);
  poll_ok(10);
  ASSERT_EQ(seen_.size(), 1u);
  tavrin_event_t want;
  // The comparison below covers padding, so all bytes are zeroed first. What is not set here, the
  // verdict included, must be 0 for a test that measured nothing.
  std::memset(&want, 0, sizeof want);
  want.size = sizeof want;
  want.stack = handle_;
  want.kind = TAVRIN_EVENT_KIND_NETWORK_TEST;
  want.payload.network_test.test = 1;
  EXPECT_EQ(std::memcmp(&seen_[0].record, &want, sizeof want), 0);
  EXPECT_EQ(seen_[0].texts, (std::vector<std::string>{"<null>", "<null>"}));
  EXPECT_TRUE(stack_->state().poll.network_tests.empty());
}

TEST_F(NetworkTestTimeline, AnEchoAnsweredAtOneSecondIsMeasuredUntilNine) {
  // The deadline is far off, so it is the echo's own eight seconds that end this test.
  ffi::NetworkTest& test = start(2, 0, 60000);
  test.echo_state = 1;
  test.echo_call_id = 5;
  test.echo_call = *stack_->state().calls.find_or_mint(5);
  poll_ok(500);  // no media yet
  engine_->statistics[5] = echo(50, 0, 5, 80);
  tavrin_poll_result_t result = poll_ok(1000);  // answered: measuring starts
  EXPECT_EQ(result.next_poll_in_ms, 8000u);     // the end of the echo is a deadline
  // The event reports these later figures, not those that started the measurement: 12 ms of jitter
  // instead of 5, and a 120 ms round trip instead of 80.
  engine_->statistics[5] = echo(400, 2, 12, 120);
  poll_ok(8999);
  EXPECT_EQ(finished(), nullptr);
  EXPECT_TRUE(agent_->hung_up.empty());
  poll_ok(9000);
  ASSERT_NE(finished(), nullptr);
  EXPECT_EQ(agent_->hung_up, (std::vector<std::pair<uint32_t, util::Instant>>{{5, at(9000)}}));
  const tavrin_network_test_event_t& event = *finished();
  EXPECT_EQ(event.test, 2u);
  EXPECT_EQ(event.echo, 1u);
  EXPECT_FLOAT_EQ(event.loss_percent, static_cast<float>(2 * 100.0 / 402));  // lost x 100 / (received + lost)
  EXPECT_FLOAT_EQ(event.jitter_ms, 12.0f);
  EXPECT_EQ(event.has_round_trip, 1u);
  EXPECT_EQ(event.round_trip_ms, 120u);
  EXPECT_EQ(event.one_way_delay_ms, 100u);
  EXPECT_EQ(event.echo_verdict, 1u);
  EXPECT_EQ(event.verdict, 1u);
  EXPECT_GE(event.mos, 4.0f);
  EXPECT_EQ(seen_.back().record.call, test.echo_call);
}

TEST_F(NetworkTestTimeline, AnEchoThatNeverProducedMediaCountsAsNothingReceived) {
  ffi::NetworkTest& test = start(3, 0, 2000);
  test.echo_state = 1;
  test.echo_call_id = 6;
  // Call 6 has no statistics, so measuring never starts and the test's deadline at 2000 ends it.
  // The empty count is then reported as 100 % loss, not 0.
  poll_ok(1999);
  EXPECT_EQ(finished(), nullptr);
  poll_ok(2000);
  ASSERT_NE(finished(), nullptr);
  EXPECT_EQ(finished()->echo, 2u);
  EXPECT_FLOAT_EQ(finished()->loss_percent, 100.0f);
  EXPECT_EQ(finished()->echo_verdict, 3u);
  EXPECT_EQ(finished()->verdict, 3u);
  EXPECT_TRUE(agent_->hung_up.empty());
}

TEST_F(NetworkTestTimeline, AServerProbeWithoutAnAnswerAtTheDeadlineIsBad) {
  ffi::NetworkTest& waiting = start(4, 0, 3000);
  waiting.probe_sent = true;
  waiting.probe = 11;
  ffi::NetworkTest& answered = start(5, 0, 3000);
  answered.probe_sent = true;
  answered.probe = 12;
  // The answer finds its test by the probe number 12. Test 5 finishes at once, while test 4, with
  // the same deadline, goes on waiting.
  engine_->agent(ae::ServerProbed{12, 1, {ua::ProbeOutcome::Kind::Answered, sip::StatusCode{200},
                                          util::Duration::from_micros(35500)}});
  tavrin_poll_result_t result = poll_ok(100);
  EXPECT_EQ(result.events_unclaimed, 0u);  // a probe's answer is no event of its own
  ASSERT_NE(finished(), nullptr);
  EXPECT_EQ(finished()->test, 5u);
  EXPECT_EQ(finished()->server, 1u);
  EXPECT_EQ(finished()->server_status, 200u);
  // 35500 microseconds are cut to 35 ms; rounding would give 36.
  EXPECT_EQ(finished()->server_round_trip_ms, 35u);
  EXPECT_EQ(finished()->verdict, 1u);
  // Only test 4 is left, and its deadline is 3000 - 100 = 2900 ms away.
  EXPECT_EQ(result.next_poll_in_ms, 2900u);

  seen_.clear();
  poll_ok(3000);
  ASSERT_NE(finished(), nullptr);
  EXPECT_EQ(finished()->test, 4u);
  EXPECT_EQ(finished()->server, 2u);
  EXPECT_EQ(finished()->verdict, 3u);
}

TEST_F(NetworkTestTimeline, TheProbeSocketsMappingGivesTheNatKind) {
  FakeNat& nat = install_nat();
  struct Case {
    const char* socket;
    nat::NatStatus status;
    uint32_t stun, nat_kind;
    const char* mapped;
  };
  // The kind comes from comparing the socket with its mapped address: equal means none, 4000 seen
  // as 4000 on another address means same port, and 4000 seen as 61000 means other port. The last
  // row has no mapping, so its kind is 0 and its text null.
  const Case cases[] = {
      {"192.0.2.10:4000", {0, address("192.0.2.10:4000"), 2, 0}, 1, TAVRIN_NAT_KIND_NONE, "192.0.2.10:4000"},
      {"10.0.0.2:4000", {0, address("198.51.100.1:4000"), 2, 0}, 1, TAVRIN_NAT_KIND_SAME_PORT, "198.51.100.1:4000"},
      {"10.0.0.3:4000", {0, address("198.51.100.1:61000"), 2, 0}, 1, TAVRIN_NAT_KIND_OTHER_PORT, "198.51.100.1:61000"},
      {"10.0.0.4:4000", {2, {}, 2, 0}, 2, 0, "<null>"},
  };
  uint32_t number = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    nat.statuses[c.socket] = c.status;
    ffi::NetworkTest& test = start(number++, 1000);
    test.probe_socket = address(c.socket);
    test.tested_socket = test.probe_socket;
    test.probe_socket_mapped = true;
    seen_.clear();
    poll_ok(1000);
    ASSERT_NE(finished(), nullptr);
    EXPECT_EQ(finished()->stun, c.stun);
    EXPECT_EQ(finished()->nat, c.nat_kind);
    // STUN is the only part here, so its result is also the verdict. A failure gives 2, not the 3
    // of an unanswered server probe.
    EXPECT_EQ(finished()->verdict, c.stun);
    EXPECT_EQ(seen_.back().texts, (std::vector<std::string>{c.socket, c.mapped}));
    EXPECT_EQ(nat.unmapped.back(), address(c.socket));
  }
}

TEST_F(NetworkTestTimeline, APendingStunAnswerKeepsTheTestUntilItArrives) {
  FakeNat& nat = install_nat();
  // The first and third fields both change before the second poll, so this shows that the pair
  // holds the test back, not which of them does.
  nat.statuses["10.0.0.9:5000"] = {4, {}, 3, TAVRIN_TRANSPORT_TCP};
  ffi::NetworkTest& test = start(20, 0);
  test.probe_socket = address("10.0.0.9:5000");
  test.tested_socket = test.probe_socket;
  test.probe_socket_mapped = true;
  poll_ok(100);
  EXPECT_EQ(finished(), nullptr);
  // The mapping must outlive the wait; it is given up only in the poll that finishes the test.
  EXPECT_TRUE(nat.unmapped.empty());
  nat.statuses["10.0.0.9:5000"] = {0, address("203.0.113.7:5000"), 1, TAVRIN_TRANSPORT_TCP};
  poll_ok(200);
  ASSERT_NE(finished(), nullptr);
  EXPECT_EQ(finished()->stun, 1u);
  EXPECT_EQ(finished()->turn, 1u);
  EXPECT_EQ(finished()->turn_protocol, TAVRIN_TRANSPORT_TCP);
  EXPECT_EQ(nat.unmapped.size(), 1u);
}

TEST(CallQualityEstimate, GradesFollowRoundTripLossAndJitter) {
  struct Case {
    const char* name;
    engine::QualityInput input;
    uint8_t grade;
    uint8_t r_factor;
  };
  using util::Duration;
  // In the first row 5 of 1000 packets are lost, 0.5 %: 95 x 0.5 / (0.5 + 25.1) = 1.9, and 93.2 -
  // 1.9 = 91.3 is reported as 91. The last row loses nothing and has little jitter, so the round
  // trip alone earns it grade 3.
  const Case cases[] = {
      {"clean", {Duration::from_millis(100), 995, 5, Duration::from_millis(10), Duration::from_millis(20)}, 1, 91},
      {"3 % loss, 30 ms jitter, 200 ms round trip",
       {Duration::from_millis(200), 97, 3, Duration::from_millis(30), Duration::from_millis(20)}, 3, 0},
      {"nothing received", {std::nullopt, 0, 0, Duration{}, Duration{}}, 3, 0},
      {"long round trip", {Duration::from_millis(700), 1000, 0, Duration::from_millis(5), Duration{}}, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine::QualityEstimate estimate = engine::call_quality_estimate(c.input);
    EXPECT_EQ(estimate.grade, c.grade);
    // An r_factor of 0 in the table means that only the grade is checked.
    if (c.r_factor != 0) {
      EXPECT_EQ(estimate.r_factor, c.r_factor);
    }
  }
  // Nothing received is 100 % loss: Ie-eff = 95 x 100 / (100 + 25.1), R = 93.2 - 75.9.
  engine::QualityEstimate none = engine::call_quality_estimate({std::nullopt, 0, 0, {}, {}});
  EXPECT_EQ(none.loss_percent, 100.0);
  EXPECT_EQ(none.r_factor, 17u);
  EXPECT_FLOAT_EQ(none.mos, 1.2f);
  // One-way delay is half the round trip plus the playout delay.
  EXPECT_EQ(engine::call_quality_estimate({util::Duration::from_millis(301), 10, 0, {}, util::Duration::from_millis(40)})
                .one_way_delay_ms,
            190u);
}

}  // namespace
}  // namespace tavrin::test
