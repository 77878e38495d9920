// A forked INVITE on the wire: two branches ring (a sibling call and
// CallForked), both answer. A call that keeps one branch confirms the first
// answer, ends the other fork ForkLost and acknowledges the late 2xx only to
// end it with a BYE; a call that keeps all forks confirms both. Also the
// PRACK of reliable provisional responses, and this end's answer to an
// offer of the far end in the PRACK or the ACK.
#include <gtest/gtest.h>

#include "call_fixture.hpp"

namespace tavrin::ua::test {
namespace {

const std::string kBobContact = "Contact: <sip:bob@192.0.2.2:5060>\r\n";
const std::string kBob2Contact = "Contact: <sip:bob@192.0.2.22:5060>\r\n";

std::vector<Sent> with_method(const std::vector<Sent>& sent, std::string_view method) {
  std::vector<Sent> out;
  for (const Sent& one : sent) {
    if (one.text().starts_with(std::string(method) + " ")) out.push_back(one);
  }
  return out;
}

TEST(OutgoingForks, TwoBranchesRingAndAnswer) {
  for (bool keep_all : {false, true}) {
    SCOPED_TRACE(keep_all ? "keep all forks" : "keep one fork");
    PlacedCall call([&](PlaceRequest& request) { request.keep_all_forks = keep_all; });
    UserAgent& agent = call.agent;

    from_bob(agent, answer_text(call.invite, 180, kBobContact, "b1"), at_ms(100));
    from_bob(agent, answer_text(call.invite, 180, kBob2Contact, "b2"), at_ms(110));
    auto events = drain_events(agent);
    auto forked = events_of<agent_events::CallForked>(events);
    ASSERT_EQ(forked.size(), 1u);
    EXPECT_EQ(forked[0].call, call.id);
    const CallId sibling = forked[0].sibling;
    EXPECT_NE(sibling, call.id);
    auto progress = events_of<agent_events::CallProgress>(events);
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0].call, call.id);
    EXPECT_EQ(progress[1].call, sibling);
    EXPECT_EQ(agent.call_state(sibling), static_cast<uint8_t>(CallState::Ringing));
    EXPECT_NE(agent.call_dialog(call.id), agent.call_dialog(sibling));

    // The second branch answers first: its call is confirmed.
    from_bob(agent, with_body(answer_text(call.invite, 200, kBob2Contact, "b2"), kBobSdp), at_ms(200));
    events = drain_events(agent);
    auto confirmed = events_of<agent_events::CallConfirmed>(events);
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0].call, sibling);
    auto sent = drain_sent(agent);
    ASSERT_EQ(with_method(sent, "ACK").size(), 1u);
    EXPECT_TRUE(with_method(sent, "ACK")[0].text().starts_with("ACK sip:bob@192.0.2.22:5060 "));
    auto ended = events_of<agent_events::CallEnded>(events);
    if (keep_all) {
      EXPECT_TRUE(ended.empty());
      EXPECT_EQ(agent.call_state(call.id), static_cast<uint8_t>(CallState::Ringing));
    } else {
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_EQ(ended[0].call, call.id);
      EXPECT_EQ(ended[0].reason, CallEndReason::ForkLost);
      EXPECT_FALSE(ended[0].status);
    }

    // The first branch answers late.
    from_bob(agent, with_body(answer_text(call.invite, 200, kBobContact, "b1"), kBobSdp), at_ms(300));
    events = drain_events(agent);
    sent = drain_sent(agent);
    auto acks = with_method(sent, "ACK");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_TRUE(acks[0].text().starts_with("ACK sip:bob@192.0.2.2:5060 ")) << acks[0].text();
    if (keep_all) {
      confirmed = events_of<agent_events::CallConfirmed>(events);
      ASSERT_EQ(confirmed.size(), 1u);
      EXPECT_EQ(confirmed[0].call, call.id);
      EXPECT_EQ(agent.call_state(call.id), static_cast<uint8_t>(CallState::Confirmed));
      EXPECT_EQ(agent.call_state(sibling), static_cast<uint8_t>(CallState::Confirmed));
      EXPECT_TRUE(with_method(sent, "BYE").empty());
    } else {
      EXPECT_TRUE(events.empty()) << "the application sees no second call";
      auto byes = with_method(sent, "BYE");
      ASSERT_EQ(byes.size(), 1u);
      sip::RawMessage bye = byes[0].message();
      EXPECT_TRUE(byes[0].text().starts_with("BYE sip:bob@192.0.2.2:5060 "));
      EXPECT_EQ(bye.header(sip::HeaderKind::other("Reason")), "SIP;cause=200;text=\"Call completed elsewhere\"");
      EXPECT_EQ(agent.call_handles(), std::vector<CallId>{sibling});
      // A retransmission of the late 2xx (the ACK was lost) is acknowledged
      // again and still reaches the application as nothing.
      from_bob(agent, with_body(answer_text(call.invite, 200, kBobContact, "b1"), kBobSdp), at_ms(400));
      EXPECT_TRUE(drain_events(agent).empty());
      EXPECT_EQ(with_method(drain_sent(agent), "ACK").size(), 1u);
      EXPECT_EQ(agent.call_handles(), std::vector<CallId>{sibling});
    }
  }
}

// Once one branch answered a call that keeps one fork, a third branch's
// provisional response makes no call.
TEST(OutgoingForks, ABranchAfterTheAnswerIsIgnored) {
  PlacedCall call;
  UserAgent& agent = call.agent;
  from_bob(agent, with_body(answer_text(call.invite, 200, kBobContact, "b1"), kBobSdp), at_ms(100));
  drain_events(agent);
  from_bob(agent, answer_text(call.invite, 180, kBob2Contact, "b3"), at_ms(150));
  EXPECT_TRUE(drain_events(agent).empty());
  EXPECT_EQ(agent.call_handles(), std::vector<CallId>{call.id});
}

// A reliable provisional response is acknowledged with a PRACK naming its
// RSeq and the INVITE's CSeq, unless it offers a session to a call that
// described none: that PRACK waits for this end's answer.
TEST(OutgoingForks, ReliableProvisionalsArePracked) {
  const std::string reliable = kBobContact + "Require: 100rel\r\nRSeq: 4711\r\n";
  for (bool described : {true, false}) {
    SCOPED_TRACE(described ? "the call offered" : "the call offered nothing");
    PlacedCall call([&](PlaceRequest& request) {
      if (!described) request.sdp = nullptr;
    });
    UserAgent& agent = call.agent;
    from_bob(agent, with_body(answer_text(call.invite, 183, reliable), kBobSdp), at_ms(100));
    auto progress = events_of<agent_events::CallProgress>(drain_events(agent));
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].state, CallState::EarlyMedia);
    EXPECT_EQ(progress[0].answer_wanted, !described);
    auto pracks = with_method(drain_sent(agent), "PRACK");
    if (described) {
      ASSERT_EQ(pracks.size(), 1u);
      sip::RawMessage prack = pracks[0].message();
      EXPECT_TRUE(pracks[0].text().starts_with("PRACK sip:bob@192.0.2.2:5060 "));
      EXPECT_EQ(prack.header(sip::HeaderKind::RAck), "4711 1 INVITE");
      EXPECT_FALSE(agent.find_call(call.id)->pending_prack);
      // The PRACK's 200 is taken by the call, not handed to the application.
      from_bob(agent, answer_text(pracks[0], 200), at_ms(150));
      EXPECT_TRUE(drain_events(agent).empty());
    } else {
      EXPECT_TRUE(pracks.empty());
      ASSERT_TRUE(agent.find_call(call.id)->pending_prack);
      EXPECT_EQ(agent.find_call(call.id)->pending_prack->rseq, 4711u);
      // The application's answer goes in the PRACK.
      ASSERT_TRUE(agent.answer(call.id, kAliceSdp, at_ms(150)));
      pracks = with_method(drain_sent(agent), "PRACK");
      ASSERT_EQ(pracks.size(), 1u);
      sip::RawMessage prack = pracks[0].message();
      EXPECT_EQ(prack.header(sip::HeaderKind::RAck), "4711 1 INVITE");
      EXPECT_EQ(prack.header(sip::HeaderKind::ContentType), "application/sdp");
      EXPECT_EQ(prack.body(), kAliceSdp);
      EXPECT_FALSE(agent.find_call(call.id)->pending_prack);
      EXPECT_TRUE(agent.find_call(call.id)->local);
      // Nothing is owed any more.
      EXPECT_EQ(agent.answer(call.id, kAliceSdp, at_ms(160)).error().text(), "the call is early media");
    }
  }
}

// A call placed without a description and answered with an offer in the
// 2xx: no ACK until the application answers, then the ACK carries it.
TEST(OutgoingForks, AnOfferInThe2xxIsAnsweredInTheAck) {
  PlacedCall call([](PlaceRequest& request) { request.sdp = nullptr; });
  UserAgent& agent = call.agent;
  from_bob(agent, with_body(answer_text(call.invite, 200, kBobContact), kBobSdp), at_ms(100));
  auto confirmed = events_of<agent_events::CallConfirmed>(drain_events(agent));
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_TRUE(confirmed[0].answer_wanted);
  EXPECT_TRUE(with_method(drain_sent(agent), "ACK").empty());

  auto unreadable = agent.answer(call.id, std::string_view("not a description"), at_ms(150));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().text().starts_with("cannot read the description: ")) << unreadable.error().text();
  ASSERT_TRUE(agent.answer(call.id, kAliceSdp, at_ms(200)));
  auto acks = with_method(drain_sent(agent), "ACK");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].message().body(), kAliceSdp);
  EXPECT_TRUE(agent.find_call(call.id)->acked);
  EXPECT_EQ(agent.answer(call.id, kAliceSdp, at_ms(210)).error().text(), "the call is confirmed");
}

}  // namespace
}  // namespace tavrin::ua::test
