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

// The whole road of a call the far end ends: made by its INVITE, rung or
// answered and confirmed by the agent, then ended by a CANCEL or a BYE.
TEST(IncomingDialog, TheFarEndEndsTheCallItMadeByCancelOrBye) {
  struct Case {
    const char* method;
    bool answered;
    std::vector<uint16_t> statuses;  // what the agent's side sends, in order
    CallEndReason reason;
  };
  const std::vector<Case> cases = {
      {"CANCEL", false, {200, 487}, CallEndReason::Cancelled},
      {"BYE", true, {200}, CallEndReason::RemoteHangup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    UserAgent agent = make_agent();
    auto incoming = invited(agent, "dlg-end", "", kOffer, at_ms(0));
    ASSERT_TRUE(incoming);
    std::string to = "<sip:alice@example.com>";
    std::string branch = "z9hG4bKi-dlg-end";
    uint32_t cseq = 1;
    if (c.answered) {
      ASSERT_TRUE(agent.answer(incoming->call, kAnswer, at_ms(10)));
      Sent ok = responses_with(drain_sent(agent), 200).at(0);
      from_bob(agent, ack_text("dlg-end", ok, "z9hG4bKack-end"), at_ms(20));
      to = to_of(ok);
      branch = "z9hG4bKbye-end";
      cseq = 2;
    } else {
      ASSERT_TRUE(agent.ring(incoming->call, std::nullopt, at_ms(10)));
    }
    drain_sent(agent);
    drain_events(agent);

    from_bob(agent, bob_text(c.method, cseq, "dlg-end", to, branch, "Reason: Q.850;cause=16\r\n"), at_ms(30));
    std::vector<uint16_t> statuses;
    for (const Sent& out : without_trying(drain_sent(agent))) statuses.push_back(out.message().status()->value);
    EXPECT_EQ(statuses, c.statuses);
    auto ended = ended_events(agent);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].call, incoming->call);
    EXPECT_EQ(ended[0].reason, c.reason);
    ASSERT_TRUE(ended[0].request);
    EXPECT_EQ(ended[0].request->method_text(), c.method);
    EXPECT_EQ(ended[0].causes, (std::vector<ReasonValue>{ReasonValue::q850(16, "")}));
    EXPECT_TRUE(agent.call_handles().empty());
  }
}

}  // namespace
}  // namespace tavrin::ua
