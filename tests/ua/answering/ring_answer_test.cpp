// Ringing and answering an incoming call on the wire. The incoming call is
// entered into the table the way the incoming-INVITE layer enters it (the
// INVITE server transaction from the endpoint receiving a real INVITE).
#include <gtest/gtest.h>

#include <string>

#include "../calls/call_fixture.hpp"
#include "ua/call_answer.hpp"

namespace tavrin::ua::test {
namespace {

constexpr std::string_view kAllow = "INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO";
const std::string kSdp =
    "v=0\r\no=alice 1 1 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
    "m=audio 49170 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

CallId incoming_with(UserAgent& agent, std::string_view call_id, const std::string& extra) {
  std::string text = bob_request("INVITE", 1, call_id, "", "z9hG4bK" + std::string(call_id), extra);
  EXPECT_TRUE(agent.endpoint().handle_input(endpoint::input::Datagram{kBob, kLocal, text, 0}, at_ms(0)));
  while (auto event = agent.endpoint().poll_event()) {
    if (auto* invite = std::get_if<endpoint::events::IncomingInvite>(&*event)) {
      CallId id = incoming_call(agent, *invite);
      drain_sent(agent);
      return id;
    }
  }
  ADD_FAILURE() << "no IncomingInvite";
  return 0;
}

TEST(RingAnswer, PlainRingThenAnswerWithoutOffer) {
  UserAgent agent = make_agent();
  CallId id = incoming_with(agent, "ans-1", "");
  agent.find_call(id)->extra_headers = {{"X-Ring", "one"}, {"Bad Name", "left out"}};

  ASSERT_TRUE(agent.ring(id, std::nullopt, at_ms(1)));
  auto sent = drain_sent(agent);
  ASSERT_EQ(sent.size(), 1u);
  sip::RawMessage ringing = sent[0].message();
  EXPECT_EQ(ringing.status()->value, 180);
  EXPECT_EQ(ringing.header(sip::HeaderKind::Allow), kAllow);
  EXPECT_TRUE(ringing.header(sip::HeaderKind::Contact));
  EXPECT_EQ(ringing.header_by_name("X-Ring"), "one");
  EXPECT_FALSE(ringing.header(sip::HeaderKind::RSeq));
  EXPECT_FALSE(ringing.header(sip::HeaderKind::Require));
  EXPECT_EQ(agent.call(id)->state, CallState::Ringing);

  ASSERT_TRUE(agent.answer(id, kSdp, at_ms(2)));
  sent = drain_sent(agent);
  ASSERT_EQ(sent.size(), 1u);
  sip::RawMessage ok = sent[0].message();
  EXPECT_EQ(ok.status()->value, 200);
  EXPECT_EQ(ok.header(sip::HeaderKind::Allow), kAllow);
  EXPECT_EQ(ok.header(sip::HeaderKind::Supported), "timer");
  EXPECT_EQ(ok.body(), kSdp);
  const Call* call = agent.call(id);
  EXPECT_EQ(call->state, CallState::Ringing);
  EXPECT_TRUE(call->awaiting_ack);
  EXPECT_TRUE(call->offer_in_ack);  // the INVITE had no offer
  EXPECT_TRUE(call->local);
  EXPECT_TRUE(call->dialog);

  // A second answer before the ACK is refused and sends nothing.
  auto again = agent.answer(id, kSdp, at_ms(3));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "the call is ringing");
  EXPECT_TRUE(drain_sent(agent).empty());
}

TEST(RingAnswer, ReliableEarlyMediaHoldsThe200UntilThePrack) {
  UserAgent agent = make_agent();
  CallId id = incoming_with(agent, "ans-2", "Require: 100REL\r\n");

  ASSERT_TRUE(agent.ring(id, kSdp, at_ms(1)));
  auto sent = drain_sent(agent);
  ASSERT_EQ(sent.size(), 1u);
  sip::RawMessage early = sent[0].message();
  EXPECT_EQ(early.status()->value, 183);
  EXPECT_TRUE(header_has_100rel(early, sip::HeaderKind::Require));
  EXPECT_TRUE(early.header(sip::HeaderKind::RSeq));
  EXPECT_EQ(early.body(), kSdp);
  EXPECT_EQ(agent.call(id)->state, CallState::EarlyMedia);
  ASSERT_TRUE(agent.call(id)->reliable_provisional);

  // The answer waits: nothing goes out until the PRACK.
  const std::string answer = kSdp + "a=sendrecv\r\n";
  ASSERT_TRUE(agent.answer(id, answer, at_ms(2)));
  EXPECT_TRUE(drain_sent(agent).empty());
  EXPECT_FALSE(agent.call(id)->awaiting_ack);

  agent.send_deferred_answer(id, at_ms(3));
  sent = drain_sent(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message().status()->value, 200);
  EXPECT_EQ(sent[0].message().body(), answer);
  EXPECT_FALSE(agent.call(id)->reliable_provisional);
  EXPECT_TRUE(agent.call(id)->awaiting_ack);
}

TEST(RingAnswer, AnsweringACallThatReplacesAnotherEndsIt) {
  UserAgent agent = make_agent();
  CallId old_call = incoming_with(agent, "ans-3", "");
  CallId taking = incoming_with(agent, "ans-4", "");
  agent.find_call(taking)->replaces = old_call;
  drain_events(agent);

  ASSERT_TRUE(agent.answer(taking, kSdp, at_ms(1)));
  auto replaced = events_of<agent_events::CallReplaced>(drain_events(agent));
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].call, taking);
  EXPECT_EQ(replaced[0].replaced, old_call);
  EXPECT_EQ(agent.call(old_call), nullptr);
  EXPECT_FALSE(agent.call(taking)->replaces);
}

// What an answer leaves as the call's own description, whether its 200 goes
// or not: one incoming call per case (plain, or 100rel when it rings with a
// description), rung, then answered once.
TEST(RingAnswer, TheCallKeepsTheDescriptionOfThe200ThatWent) {
  auto version_of = [](const std::string& text) {
    return "v=0\r\no=alice 1 " + text;
  };
  const std::string answer_v7 = version_of("7 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
                                           "m=audio 49170 RTP/AVP 0\r\n");
  const std::string loopback_v8 = version_of("8 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                             "m=audio 49170 RTP/AVP 0\r\n");
  struct Case {
    const char* name;
    std::optional<std::string> ring;  // the 183's description; none: a plain 180
    std::string answer;
    bool sent;                                  // the 200 went
    std::optional<uint64_t> local_version;      // the origin version the call keeps; none: no description
  };
  const Case cases[] = {
      {"a plain answer", std::nullopt, answer_v7, true, 7},
      {"an unreachable answer leaves no description", std::nullopt, loopback_v8, false, std::nullopt},
      {"an answer that does not read goes without one", std::nullopt, "v=9\r\n", true, std::nullopt},
      {"an answer held for the PRACK keeps the 183's", kSdp, answer_v7, false, 1},
      {"an unreachable answer keeps the 183's", kSdp, loopback_v8, false, 1},
  };
  int sent_count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    CallId id = incoming_with(agent, "keep-" + std::to_string(sent_count++), c.ring ? "Require: 100REL\r\n" : "");
    // The far end's address, which the descriptions are checked against.
    agent.find_call(id)->destination = kBob;
    ASSERT_TRUE(agent.ring(id, c.ring, at_ms(1)));
    drain_sent(agent);
    auto answered = agent.answer(id, c.answer, at_ms(2));
    auto sent = drain_sent(agent);
    const Call* call = agent.call(id);
    ASSERT_NE(call, nullptr);
    if (c.sent) {
      ASSERT_TRUE(answered) << answered.error().text();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].message().status()->value, 200);
      EXPECT_EQ(sent[0].message().body(), c.answer);
      EXPECT_TRUE(call->awaiting_ack);
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_FALSE(call->awaiting_ack);
    }
    ASSERT_EQ(call->local.has_value(), c.local_version.has_value());
    if (c.local_version) {
      EXPECT_EQ(call->local->origin.session_version, *c.local_version);
      EXPECT_EQ(call->sdp_version, *c.local_version);
      EXPECT_EQ(call->saved_directions.size(), 1u);
    }
  }
  EXPECT_EQ(sent_count, 5);
}

}  // namespace
}  // namespace tavrin::ua::test
