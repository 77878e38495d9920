// An incoming call's INVITE dialog on the wire: rung and answered, the ACK
// that confirms it (once) and may carry the far end's answer, the ACK that
// never comes, the PRACK of a reliable provisional response, and the far
// end's CANCEL and BYE with their events and responses.
#include <gtest/gtest.h>

#include "incoming_support.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;

TEST(IncomingDialog, RungAnsweredAndConfirmedByTheAckOnce) {
  UserAgent agent = make_agent();
  auto incoming = invited(agent, "dlg-1", "", kOffer, at_ms(0));
  ASSERT_TRUE(incoming);
  const CallId id = incoming->call;

  ASSERT_TRUE(agent.ring(id, std::nullopt, at_ms(10)));
  EXPECT_EQ(responses_with(drain_sent(agent), 180).size(), 1u);
  ASSERT_TRUE(agent.answer(id, kAnswer, at_ms(20)));
  auto oks = responses_with(drain_sent(agent), 200);
  ASSERT_EQ(oks.size(), 1u);
  EXPECT_EQ(agent.call(id)->state, CallState::Ringing) << "until the ACK";
  EXPECT_FALSE(agent.call(id)->offer_in_ack);

  from_bob(agent, ack_text("dlg-1", oks[0], "z9hG4bKack1"), at_ms(30));
  auto confirmed = events_of<agent_events::CallConfirmed>(drain_events(agent));
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_EQ(confirmed[0].call, id);
  EXPECT_FALSE(confirmed[0].response);
  EXPECT_FALSE(confirmed[0].answer_wanted);
  const Call* call = agent.call(id);
  EXPECT_EQ(call->state, CallState::Confirmed);
  EXPECT_TRUE(call->acked);
  EXPECT_FALSE(call->awaiting_ack);

  // A repeated ACK tells nobody again.
  from_bob(agent, ack_text("dlg-1", oks[0], "z9hG4bKack1"), at_ms(40));
  EXPECT_TRUE(events_of<agent_events::CallConfirmed>(drain_events(agent)).empty());
  EXPECT_EQ(agent.call(id)->state, CallState::Confirmed);
  EXPECT_TRUE(without_trying(drain_sent(agent)).empty());
}

TEST(IncomingDialog, TheAckOfA200ThatCarriedTheOfferBringsTheAnswer) {
  struct Case {
    const char* name;
    std::string body;
    bool described;
  };
  const std::vector<Case> cases = {
      {"an answer", kOffer, true},
      {"no body", "", false},
      {"a body that is no SDP", "v=9\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    auto incoming = invited(agent, "dlg-2", "", "", at_ms(0));
    ASSERT_TRUE(incoming);
    ASSERT_TRUE(agent.answer(incoming->call, kAnswer, at_ms(10)));
    auto oks = responses_with(drain_sent(agent), 200);
    ASSERT_EQ(oks.size(), 1u);
    ASSERT_TRUE(agent.call(incoming->call)->offer_in_ack);

    from_bob(agent, ack_text("dlg-2", oks[0], "z9hG4bKack2", c.body), at_ms(20));
    auto events = drain_events(agent);
    EXPECT_EQ(events_of<agent_events::CallConfirmed>(events).size(), 1u);
    auto changed = events_of<agent_events::SessionChanged>(events);
    const Call* call = agent.call(incoming->call);
    EXPECT_FALSE(call->offer_in_ack);
    EXPECT_EQ(call->remote.has_value(), c.described);
    ASSERT_EQ(changed.size(), c.described ? 1u : 0u);
    if (c.described) {
      EXPECT_EQ(changed[0].call, incoming->call);
    }
  }
}

TEST(IncomingDialog, AnAnswerNoAckConfirmsEndsWithAByeAfterSixtyFourT1) {
  UserAgent agent = make_agent();
  auto incoming = invited(agent, "dlg-3", "", kOffer, at_ms(0));
  ASSERT_TRUE(incoming);
  ASSERT_TRUE(agent.answer(incoming->call, kAnswer, at_ms(0)));
  drain_sent(agent);

  std::vector<Sent> sent;
  for (auto wake = agent.next_wakeup(); wake && *wake <= at_ms(40000); wake = agent.next_wakeup()) {
    if (*wake >= at_ms(32000)) {
      EXPECT_TRUE(agent.call(incoming->call)) << "the call lasts until 64*T1";
    }
    agent.tick(*wake);
    for (Sent& one : drain_sent(agent)) sent.push_back(std::move(one));
    if (!agent.call(incoming->call)) break;
  }
  EXPECT_FALSE(agent.call(incoming->call));
  EXPECT_GT(responses_with(sent, 200).size(), 1u) << "the 2xx was sent again meanwhile";
  size_t byes = 0;
  for (const Sent& one : sent) {
    if (one.message().is_request()) byes += one.message().method()->known() == sip::Method::Bye;
  }
  EXPECT_EQ(byes, 1u);
  auto ended = ended_events(agent);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, CallEndReason::Unreachable);
}

TEST(IncomingDialog, ThePrackOfAReliableProvisionalReleasesTheHeldAnswer) {
  UserAgent agent = make_agent();
  auto incoming = invited(agent, "dlg-4", "Supported: 100rel\r\n", kOffer, at_ms(0));
  ASSERT_TRUE(incoming);
  ASSERT_TRUE(agent.ring(incoming->call, kAnswer, at_ms(10)));
  auto early = responses_with(drain_sent(agent), 183);
  ASSERT_EQ(early.size(), 1u);
  ASSERT_TRUE(agent.answer(incoming->call, kAnswer, at_ms(20)));
  EXPECT_TRUE(without_trying(drain_sent(agent)).empty()) << "the 200 waits for the PRACK";

  std::string rack = "RAck: " + std::string(*early[0].message().header(sip::HeaderKind::RSeq)) + " 1 INVITE\r\n";
  from_bob(agent, bob_text("PRACK", 2, "dlg-4", to_of(early[0]), "z9hG4bKprack", rack), at_ms(30));
  auto sent = without_trying(drain_sent(agent));
  ASSERT_EQ(sent.size(), 2u);
  sip::RawMessage prack_ok = sent[0].message();
  EXPECT_EQ(prack_ok.status()->value, 200);
  EXPECT_EQ(prack_ok.cseq()->method.known(), sip::Method::Prack);
  EXPECT_TRUE(prack_ok.header(sip::HeaderKind::Allow));
  sip::RawMessage invite_ok = sent[1].message();
  EXPECT_EQ(invite_ok.status()->value, 200);
  EXPECT_EQ(invite_ok.cseq()->method.known(), sip::Method::Invite);
  EXPECT_EQ(invite_ok.body(), kAnswer);
  EXPECT_FALSE(agent.call(incoming->call)->reliable_provisional);
}

TEST(IncomingDialog, APrackWithAnUnreadableDescriptionIsRefused488) {
  UserAgent agent = make_agent();
  auto incoming = invited(agent, "dlg-5", "Require: 100rel\r\n", "", at_ms(0));
  ASSERT_TRUE(incoming);
  ASSERT_TRUE(agent.ring(incoming->call, kAnswer, at_ms(10)));
  auto early = responses_with(drain_sent(agent), 183);
  ASSERT_EQ(early.size(), 1u);
  std::string fields = "RAck: " + std::string(*early[0].message().header(sip::HeaderKind::RSeq)) +
                       " 1 INVITE\r\nContent-Type: application/sdp\r\n";
  from_bob(agent, bob_text("PRACK", 2, "dlg-5", to_of(early[0]), "z9hG4bKprack5", fields, "v=9\r\n"), at_ms(20));
  auto refused = responses_with(drain_sent(agent), 488);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].message().header(sip::HeaderKind::Warning));
  EXPECT_TRUE(agent.call(incoming->call)) << "the call goes on";
}

TEST(IncomingDialog, CancelEndsTheRingingCallWith487AndItsReason) {
  UserAgent agent = make_agent();
  auto incoming = invited(agent, "dlg-6", "", kOffer, at_ms(0));
  ASSERT_TRUE(incoming);
  ASSERT_TRUE(agent.ring(incoming->call, std::nullopt, at_ms(10)));
  drain_sent(agent);

  std::string cancel = bob_text("CANCEL", 1, "dlg-6", "<sip:alice@example.com>", "z9hG4bKi-dlg-6",
                                "Reason: Q.850;cause=16\r\n");
  from_bob(agent, cancel, at_ms(20));
  auto sent = drain_sent(agent);
  auto oks = responses_with(sent, 200);
  ASSERT_EQ(oks.size(), 1u);
  EXPECT_EQ(oks[0].message().cseq()->method.known(), sip::Method::Cancel);
  ASSERT_EQ(responses_with(sent, 487).size(), 1u);
  EXPECT_EQ(responses_with(sent, 487)[0].message().cseq()->method.known(), sip::Method::Invite);

  auto ended = ended_events(agent);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].call, incoming->call);
  EXPECT_EQ(ended[0].reason, CallEndReason::Cancelled);
  EXPECT_FALSE(ended[0].status);
  ASSERT_TRUE(ended[0].request);
  EXPECT_EQ(ended[0].request->method_text(), "CANCEL");
  ASSERT_EQ(ended[0].causes.size(), 1u);
  EXPECT_EQ(ended[0].causes[0], ReasonValue::q850(16, ""));
  EXPECT_TRUE(agent.call_handles().empty());
}

TEST(IncomingDialog, ByeOfAConfirmedCallIsAnswered200ThenTheCallEnds) {
  UserAgent agent = make_agent();
  auto incoming = invited(agent, "dlg-7", "", kOffer, at_ms(0));
  ASSERT_TRUE(incoming);
  ASSERT_TRUE(agent.answer(incoming->call, kAnswer, at_ms(10)));
  auto oks = responses_with(drain_sent(agent), 200);
  ASSERT_EQ(oks.size(), 1u);
  from_bob(agent, ack_text("dlg-7", oks[0], "z9hG4bKack7"), at_ms(20));
  drain_events(agent);

  from_bob(agent, bob_text("BYE", 2, "dlg-7", to_of(oks[0]), "z9hG4bKbye7", ""), at_ms(30));
  auto sent = without_trying(drain_sent(agent));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message().status()->value, 200);
  EXPECT_EQ(sent[0].message().cseq()->method.known(), sip::Method::Bye);
  auto ended = ended_events(agent);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, CallEndReason::RemoteHangup);
  ASSERT_TRUE(ended[0].request);
  EXPECT_EQ(ended[0].request->method_text(), "BYE");
  EXPECT_TRUE(agent.call_handles().empty());
}

}  // namespace
}  // namespace tavrin::ua
