// The session timer on virtual time: the refresh this end sends when its
// deadline passes (put off by a quarter interval while another change
// runs), and the end of a call whose far end never refreshed.
#include <gtest/gtest.h>

#include "session_fixture.hpp"

namespace tavrin::ua::test {
namespace {

TEST(SessionRefresh, ThisEndRefreshesAtHalfTheIntervalAndWaitsWhileAChangeRuns) {
  UserAgent agent = make_agent();
  ConfirmedCall call = confirmed_call(agent, at_ms(0));
  agent.find_call(call.id)->session_timer.arm(util::Duration::from_secs(90), Refresher::ThisEnd, at_ms(0));
  agent.sync_call_deadlines(call.id);
  ASSERT_TRUE(agent.next_wakeup());
  EXPECT_LE(*agent.next_wakeup(), at_ms(45'000));

  agent.tick(at_ms(44'990));
  EXPECT_TRUE(drain_sent(agent).empty());
  agent.tick(at_ms(45'000));
  auto sent = sent_messages(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request_method()->text(), "INVITE");
  EXPECT_EQ(sent[0].header(sip::HeaderKind::SessionExpires), "90;refresher=uac");
  EXPECT_EQ(sent[0].body(), parsed_sdp(alice_sdp()).to_string()) << "the same description, same version";

  // The 2xx of a refresh reports nothing.
  Sent copy{endpoint::Transmit{kBob, std::nullopt, std::make_shared<const std::string>(sent[0].bytes()), 0,
                               sip::TransportProtocol::Udp}};
  from_bob(agent, with_body(answer_text(copy, 200, "Session-Expires: 90;refresher=uac\r\n"), bob_sdp(2)),
           at_ms(45'020));
  EXPECT_TRUE(drain_events(agent).empty());
  EXPECT_FALSE(agent.call(call.id)->session_change.in_flight);
  drain_sent(agent);

  // Due again at 90 s, while a hold is out: nothing goes, a quarter interval later it does.
  ASSERT_TRUE(agent.hold(call.id, at_ms(89'900)));
  drain_sent(agent);
  agent.tick(at_ms(90'000));
  EXPECT_TRUE(drain_sent(agent).empty());
  EXPECT_EQ(agent.call(call.id)->session_timer.deadline, at_ms(112'500));
}

TEST(SessionRefresh, CallEndsWhenTheFarEndDoesNotRefresh) {
  UserAgent agent = make_agent();
  ConfirmedCall call = confirmed_call(agent, at_ms(0));
  // 90 s refreshed by bob: given up at 90 s less a third of it (30 s).
  agent.find_call(call.id)->session_timer.arm(util::Duration::from_secs(90), Refresher::FarEnd, at_ms(0));
  agent.sync_call_deadlines(call.id);

  // A refresh from bob moves the deadline.
  from_bob(agent, bob_in_dialog(call, "UPDATE", 2, "z9hG4bKrefresh", "", "Session-Expires: 90;refresher=uas\r\n"),
           at_ms(30'000));
  auto sent = sent_messages(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status()->value, 200);
  EXPECT_EQ(sent[0].header(sip::HeaderKind::SessionExpires), "90;refresher=uas");

  agent.tick(at_ms(60'000));
  EXPECT_TRUE(drain_sent(agent).empty());
  EXPECT_TRUE(agent.call(call.id));
  agent.tick(at_ms(90'000));
  sent = sent_messages(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request_method()->text(), "BYE");
  EXPECT_FALSE(sent[0].header_by_name("Reason"));
  auto ended = ended_events(agent);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, CallEndReason::Expired);
  EXPECT_FALSE(agent.call(call.id));
}

}  // namespace
}  // namespace tavrin::ua::test
