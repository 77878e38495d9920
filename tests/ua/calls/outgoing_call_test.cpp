// An outgoing call on virtual time, its far end played by the test: the
// answers 180, 183 with a description and 200 move it to Confirmed; final
// refusals and a silent far end end it.
#include <gtest/gtest.h>

#include "call_fixture.hpp"

namespace tavrin::ua::test {
namespace {

TEST(OutgoingCall, RingingEarlyMediaThenConfirmed) {
  PlacedCall call;
  UserAgent& agent = call.agent;
  const std::string contact = "Contact: <sip:bob@192.0.2.2:5060>\r\n";
  // A 100 Trying is no progress of the call: only the 180 and 183 are reported.
  from_bob(agent, answer_text(call.invite, 100), at_ms(50));
  from_bob(agent, answer_text(call.invite, 180, contact), at_ms(100));
  from_bob(agent, with_body(answer_text(call.invite, 183, contact), kBobSdp), at_ms(200));
  auto progress = events_of<agent_events::CallProgress>(drain_events(agent));
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].state, CallState::Ringing);
  EXPECT_EQ(progress[0].status.value, 180);
  EXPECT_EQ(progress[1].state, CallState::EarlyMedia);
  EXPECT_FALSE(progress[1].answer_wanted);
  ASSERT_TRUE(agent.find_call(call.id)->remote);

  from_bob(agent, with_body(answer_text(call.invite, 200, contact + "Session-Expires: 1800;refresher=uac\r\n"), kBobSdp),
           at_ms(300));
  auto confirmed = events_of<agent_events::CallConfirmed>(drain_events(agent));
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_FALSE(confirmed[0].answer_wanted);
  const Call* held = agent.find_call(call.id);
  EXPECT_EQ(held->state, CallState::Confirmed);
  EXPECT_TRUE(held->acked);
  EXPECT_TRUE(held->dialog);
  auto sent = drain_sent(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].text().starts_with("ACK sip:bob@192.0.2.2:5060 SIP/2.0\r\n")) << sent[0].text();
}

TEST(OutgoingCall, FailuresEndTheCall) {
  struct Case {
    uint16_t status;  // 0: the far end stays silent
    CallEndReason reason;
  };
  for (Case row : {Case{486, CallEndReason::Refused}, Case{404, CallEndReason::Refused},
                   Case{0, CallEndReason::Unreachable}}) {
    SCOPED_TRACE(row.status);
    PlacedCall call;
    UserAgent& agent = call.agent;
    if (row.status != 0) {
      from_bob(agent, answer_text(call.invite, row.status), at_ms(100));
    } else {
      for (uint64_t ms = 500; ms <= 40000; ms += 500) agent.tick(at_ms(ms));
    }
    auto ended = ended_events(agent);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].call, call.id);
    EXPECT_EQ(ended[0].reason, row.reason);
    if (row.status != 0) {
      EXPECT_EQ(ended[0].status, sip::StatusCode{row.status});
    }
    EXPECT_EQ(agent.find_call(call.id), nullptr);
  }
}

}  // namespace
}  // namespace tavrin::ua::test

namespace tavrin::ua::test {
namespace {

// A 422 sends the INVITE again with the far end's Min-SE, the next CSeq and
// the same Call-ID; its 200 confirms the call.
TEST(OutgoingCall, IntervalTooSmallIsRetriedOnce) {
  PlacedCall call;
  UserAgent& agent = call.agent;
  from_bob(agent, answer_text(call.invite, 422, "Min-SE: 3600\r\n"), at_ms(100));
  EXPECT_TRUE(ended_events(agent).empty());
  Sent second;
  for (const Sent& sent : drain_sent(agent)) {
    if (sent.text().starts_with("INVITE ")) second = sent;
  }
  ASSERT_TRUE(second.transmit.bytes);
  sip::RawMessage retry = second.message();
  EXPECT_EQ(retry.header_by_name("CSeq"), "2 INVITE");
  EXPECT_EQ(retry.header_by_name("Call-ID"), call.invite.message().header_by_name("Call-ID"));
  ASSERT_TRUE(retry.header_by_name("Session-Expires"));
  EXPECT_TRUE(retry.header_by_name("Session-Expires")->starts_with("3600"));

  from_bob(agent, answer_text(second, 200, "Contact: <sip:bob@192.0.2.2:5060>\r\n"), at_ms(200));
  EXPECT_EQ(events_of<agent_events::CallConfirmed>(drain_events(agent)).size(), 1u);
  EXPECT_EQ(agent.find_call(call.id)->state, CallState::Confirmed);

  // A second 422 on the same call is not retried: it ends the call.
  PlacedCall other;
  from_bob(other.agent, answer_text(other.invite, 422, "Min-SE: 3600\r\n"), at_ms(100));
  Sent again;
  for (const Sent& sent : drain_sent(other.agent)) {
    if (sent.text().starts_with("INVITE ")) again = sent;
  }
  ASSERT_TRUE(again.transmit.bytes);
  from_bob(other.agent, answer_text(again, 422, "Min-SE: 7200\r\n"), at_ms(200));
  auto ended = ended_events(other.agent);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].status, sip::StatusCode{422});
}

}  // namespace
}  // namespace tavrin::ua::test
