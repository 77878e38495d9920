// Incoming calls that end before their final response, on virtual time:
// the caller's BYE in the early dialog (answered 200, its INVITE 487, one
// CallEnded, the INVITE's transaction run to its end), 300 such calls
// through a stack that holds 4 server transactions, the INVITE's Expires,
// which ends a call still ringing when it passes, and a reliable
// provisional that no PRACK acknowledges, which the endpoint gives up with
// 500 and which ends the call.
#include <gtest/gtest.h>

#include "incoming_support.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;

std::string status_and_method(const Sent& response) {
  sip::RawMessage message = response.message();
  return std::to_string(message.status()->value) + " " + std::string(message.cseq()->method.text());
}

std::vector<std::string> answers_of(const std::vector<Sent>& sent) {
  std::vector<std::string> out;
  for (const Sent& one : without_trying(sent)) out.push_back(status_and_method(one));
  return out;
}

uint64_t live_servers(UserAgent& agent) { return agent.endpoint().transactions().live_servers(); }

// The caller rings off with BYE in the early dialog (the To tag of this
// end's provisional) instead of CANCEL: 200 for the BYE, 487 for the INVITE
// with the same To tag, one CallEnded; the caller's ACK of the 487 and 40 s
// of virtual time later nothing is resent and no server transaction, dialog
// or deadline is left.
TEST(EarlyDialogBye, TheInviteIsAnswered487AndItsTransactionEnds) {
  struct Case {
    const char* name;
    std::string invite_fields;
    std::optional<std::string> description;
    uint16_t provisional;
  };
  const std::vector<Case> cases = {
      {"180 Ringing", "", std::nullopt, 180},
      {"183 with this end's description", "", kAnswer, 183},
      {"a reliable 180", "Supported: 100rel\r\n", std::nullopt, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    const uint64_t servers = live_servers(agent);
    const uint64_t dialogs = agent.endpoint().dialogs().live_slots();
    auto incoming = invited(agent, "eb-1", c.invite_fields, kOffer, at_ms(0));
    ASSERT_TRUE(incoming);
    ASSERT_TRUE(agent.ring(incoming->call, c.description, at_ms(10)));
    auto rung = responses_with(drain_sent(agent), c.provisional);
    ASSERT_EQ(rung.size(), 1u);

    from_bob(agent, bob_text("BYE", 2, "eb-1", to_of(rung[0]), "z9hG4bKbye-eb", "Reason: Q.850;cause=16\r\n"),
             at_ms(20));
    auto sent = drain_sent(agent);
    EXPECT_EQ(answers_of(sent), (std::vector<std::string>{"200 BYE", "487 INVITE"}));
    auto terminated = responses_with(sent, 487);
    ASSERT_EQ(terminated.size(), 1u);
    EXPECT_EQ(to_of(terminated[0]), to_of(rung[0])) << "the 487 belongs to the early dialog";
    auto ended = ended_events(agent);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].call, incoming->call);
    EXPECT_EQ(ended[0].reason, CallEndReason::RemoteHangup);
    EXPECT_FALSE(ended[0].status);
    ASSERT_TRUE(ended[0].request);
    EXPECT_EQ(ended[0].request->method_text(), "BYE");
    EXPECT_EQ(ended[0].causes, (std::vector<ReasonValue>{ReasonValue::q850(16, "")}));
    EXPECT_TRUE(agent.call_handles().empty());

    // The ACK of the 487 keys to the INVITE's own transaction.
    from_bob(agent, bob_text("ACK", 1, "eb-1", to_of(terminated[0]), "z9hG4bKi-eb-1", ""), at_ms(30));
    EXPECT_TRUE(run_clock(agent, at_ms(40000)).empty()) << "nothing resent after the ACK";
    EXPECT_TRUE(ended_events(agent).empty()) << "the call ended once";
    EXPECT_EQ(live_servers(agent), servers);
    EXPECT_EQ(agent.endpoint().dialogs().live_slots(), dialogs);
    EXPECT_FALSE(agent.next_wakeup()) << "nothing is left to wait for";
  }
}

// 300 callers in turn ring off with BYE in the early dialog and never ACK
// the 487, through a stack that holds at most 4 server transactions; each
// is let run 33 s of virtual time (past timers H and J). Every INVITE is
// taken (none refused 503), and afterwards an OPTIONS is answered 200 with
// the live server transactions back to what they were.
TEST(EarlyDialogBye, ThreeHundredOfThemLeaveNoServerTransactionBehind) {
  endpoint::EndpointConfig config;
  config.max_server_transactions = 4;
  UserAgent agent = make_agent(1, config);
  const uint64_t servers = live_servers(agent);
  constexpr size_t kCalls = 300;
  size_t rung = 0;
  size_t terminated = 0;
  size_t ended = 0;
  size_t refused = 0;
  uint64_t ms = 0;
  for (size_t n = 0; n < kCalls; ++n) {
    const std::string call_id = "flood-" + std::to_string(n);
    from_bob(agent, invite_text(call_id, "", kOffer), at_ms(ms));
    auto incoming = events_of<agent_events::IncomingCall>(drain_events(agent));
    refused += responses_with(drain_sent(agent), 503).size();
    ASSERT_EQ(incoming.size(), 1u) << "call " << n;
    ASSERT_TRUE(agent.ring(incoming[0].call, std::nullopt, at_ms(ms + 10)));
    auto ringing = responses_with(drain_sent(agent), 180);
    ASSERT_EQ(ringing.size(), 1u) << "call " << n;
    ++rung;
    from_bob(agent, bob_text("BYE", 2, call_id, to_of(ringing[0]), "z9hG4bKbye-" + call_id, ""), at_ms(ms + 20));
    terminated += responses_with(drain_sent(agent), 487).size();
    ended += ended_events(agent).size();
    ms += 33000;
    (void)run_clock(agent, at_ms(ms));
    ended += ended_events(agent).size();
  }
  EXPECT_EQ(rung, kCalls);
  EXPECT_EQ(terminated, kCalls);
  EXPECT_EQ(ended, kCalls);
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(live_servers(agent), servers);

  from_bob(agent, bob_text("OPTIONS", 1, "after-flood", "<sip:alice@example.com>", "z9hG4bKopt", ""), at_ms(ms));
  EXPECT_EQ(answers_of(drain_sent(agent)), (std::vector<std::string>{"200 OPTIONS"}));
}

// An INVITE with Expires: 30 that nobody answers gets 487 at 30 s, not
// before, and its call ends once, Cancelled with status 487; the deadline
// is the agent's next wake-up. Answered, cancelled or ended by BYE before
// then, the deadline is gone and nothing comes at 30 s.
TEST(RingExpiry, TheInvitesExpiresEndsAnUnansweredCallWith487) {
  enum class Before { Nothing, Ring, Answer, Cancel, Bye };
  struct Case {
    const char* name;
    Before before;
    std::vector<std::string> at_ten;  // what the agent answers at 10 s
  };
  const std::vector<Case> cases = {
      {"never rung", Before::Nothing, {}},
      {"rung", Before::Ring, {"180 INVITE"}},
      {"answered at 10 s", Before::Answer, {"200 INVITE"}},
      {"cancelled at 10 s", Before::Cancel, {"200 CANCEL", "487 INVITE"}},
      {"early BYE at 10 s", Before::Bye, {"180 INVITE", "200 BYE", "487 INVITE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    auto incoming = invited(agent, "exp-1", "Expires: 30\r\n", kOffer, at_ms(0));
    ASSERT_TRUE(incoming);
    const CallId id = incoming->call;
    EXPECT_EQ(agent.deadlines().get(DeadlineKind::RingExpiry, id), at_ms(30000));
    drain_sent(agent);

    const util::Instant ten = at_ms(10000);
    std::vector<Sent> sent;
    auto take_sent = [&] {
      for (Sent& one : drain_sent(agent)) sent.push_back(std::move(one));
    };
    switch (c.before) {
      case Before::Nothing:
        break;
      case Before::Ring:
        ASSERT_TRUE(agent.ring(id, std::nullopt, ten));
        break;
      case Before::Answer:
        ASSERT_TRUE(agent.answer(id, kAnswer, ten));
        break;
      case Before::Cancel:
        from_bob(agent, bob_text("CANCEL", 1, "exp-1", "<sip:alice@example.com>", "z9hG4bKi-exp-1", ""), ten);
        break;
      case Before::Bye:
        ASSERT_TRUE(agent.ring(id, std::nullopt, ten));
        take_sent();
        from_bob(agent, bob_text("BYE", 2, "exp-1", to_of(sent.at(0)), "z9hG4bKbye-exp", ""), ten);
        break;
    }
    take_sent();
    EXPECT_EQ(answers_of(sent), c.at_ten);
    const bool unanswered = c.before == Before::Nothing || c.before == Before::Ring;
    const size_t ended_early = ended_events(agent).size();
    EXPECT_EQ(ended_early, c.before == Before::Cancel || c.before == Before::Bye ? 1u : 0u);
    if (!unanswered) {
      EXPECT_FALSE(agent.deadlines().get(DeadlineKind::RingExpiry, id));
    }

    // Up to just before 30 s nothing is answered and nothing ends.
    auto before = run_clock(agent, at_ms(29999));
    EXPECT_TRUE(ended_events(agent).empty());
    if (!unanswered) continue;
    EXPECT_TRUE(answers_of(before).empty());
    EXPECT_EQ(agent.next_wakeup(), at_ms(30000)) << "the Expires is the next deadline";

    agent.tick(at_ms(30000));
    EXPECT_EQ(answers_of(drain_sent(agent)), std::vector<std::string>{"487 INVITE"});
    auto ended = ended_events(agent);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].call, id);
    EXPECT_EQ(ended[0].reason, CallEndReason::Cancelled);
    EXPECT_EQ(ended[0].status, sip::StatusCode{487});
    EXPECT_FALSE(ended[0].request);
    EXPECT_FALSE(agent.call(id));
    EXPECT_FALSE(agent.deadlines().get(DeadlineKind::RingExpiry, id));
  }
}

// A reliable 180 that no PRACK acknowledges: the endpoint resends it at
// T1, 2 T1, 4 T1 and so on, and the first resend due past 64 T1 (at 63.51 s)
// answers the INVITE 500 instead, on the endpoint's own, which ends the early
// dialog. The call ends then, once, Refused (it had stayed, ringing with no
// INVITE left to answer through, and could not be hung up); whether the
// caller ACKs the 500 or not, nothing is left afterwards.
TEST(ReliableProvisional, NoPrackEndsTheCallWhenTheEndpointGivesTheInviteUp) {
  for (const bool acked : {true, false}) {
    SCOPED_TRACE(acked ? "the 500 acknowledged" : "the 500 never acknowledged");
    UserAgent agent = make_agent();
    const uint64_t servers = live_servers(agent);
    const uint64_t dialogs = agent.endpoint().dialogs().live_slots();
    auto incoming = invited(agent, "rp-1", "Supported: 100rel\r\n", kOffer, at_ms(0));
    ASSERT_TRUE(incoming);
    ASSERT_TRUE(agent.ring(incoming->call, std::nullopt, at_ms(10)));
    auto rung = responses_with(drain_sent(agent), 180);
    ASSERT_EQ(rung.size(), 1u);
    ASSERT_EQ(rung[0].message().count_headers(sip::HeaderKind::RSeq), 1u);

    auto resent = run_clock(agent, at_ms(63000));
    EXPECT_TRUE(ended_events(agent).empty()) << "the call rings while the 180 is resent";
    EXPECT_TRUE(responses_with(resent, 500).empty());
    auto given_up = run_clock(agent, at_ms(64000));
    auto refusal = responses_with(given_up, 500);
    ASSERT_EQ(refusal.size(), 1u);
    auto ended = ended_events(agent);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].call, incoming->call);
    EXPECT_EQ(ended[0].reason, CallEndReason::Refused);
    EXPECT_FALSE(agent.call(incoming->call));

    if (acked) from_bob(agent, bob_text("ACK", 1, "rp-1", to_of(refusal[0]), "z9hG4bKi-rp-1", ""), at_ms(64020));
    (void)run_clock(agent, at_ms(120000));
    EXPECT_TRUE(ended_events(agent).empty()) << "the call ended once";
    EXPECT_TRUE(agent.call_handles().empty());
    EXPECT_EQ(live_servers(agent), servers);
    EXPECT_EQ(agent.endpoint().dialogs().live_slots(), dialogs);
    EXPECT_FALSE(agent.next_wakeup()) << "nothing is left to wait for";
  }
}

}  // namespace
}  // namespace tavrin::ua
