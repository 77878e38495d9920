// Session changes the far end starts, against a scripted far end on a
// confirmed call: the answers the agent gives by itself (a table), the
// offers it hands to the application and the application's answer or
// refusal, and the offerless re-INVITE whose answer comes in the ACK.
#include <gtest/gtest.h>

#include "session_fixture.hpp"

namespace tavrin::ua::test {
namespace {

using agent_events::Reoffer;
using agent_events::SessionChanged;

// Reads the direction of the first media section only, and at(0) throws if the body has none. The
// description is passed along because SDP lets a direction given for the whole session apply to
// its media.
std::string direction_of(const sip::RawMessage& message) {
  auto description = parsed_sdp(std::string(message.body()));
  return std::string(sdp::direction_name(description.media.at(0).direction(description)));
}

// The final answers the agent sent, skipping 100 Trying.
std::vector<sip::RawMessage> answers(UserAgent& agent) {
  std::vector<sip::RawMessage> out;
  for (auto& message : sent_messages(agent)) {
    // Requests have no status and are skipped along with 100. Any other provisional answer, such
    // as 180, would be kept and would break the tests that expect exactly one answer.
    if (message.status() && message.status()->value != 100) out.push_back(message);
  }
  return out;
}

TEST(FarEndChanges, AnswersGivenWithoutTheApplication) {
  // The state the call is in when bob's request arrives. OwnChangeOut is reached by a real hold,
  // while OwnChangeOwed, OfferWaiting and OfferInAck are written straight into the call's fields.
  enum class Before { Nothing, OwnChangeOut, OwnChangeOwed, OfferWaiting, OfferInAck };
  struct Row {
    const char* name;
    Before before;
    const char* method;
    std::string body;
    // 0 means no answer goes out yet, because the application has to decide first.
    uint16_t status;
    bool reoffer;          // the application is asked
    bool session_changed;  // answered from this end's description
  };
  const std::string unreadable = "v=0\r\nthis is not a description\r\n";
  // The agent answers alone when only directions change, but asks the application when the codec
  // list does. Offers that collide with an offer of this end get 491, while a second offer from
  // bob before his first is answered gets 500. An UPDATE without a body offers nothing, so it is
  // accepted even while a change is out.
  const Row rows[] = {
      {"directions only", Before::Nothing, "INVITE", bob_sdp(2, "sendonly"), 200, false, true},
      {"refresh UPDATE without a body", Before::Nothing, "UPDATE", "", 200, false, false},
      {"codec list changed", Before::Nothing, "INVITE", bob_sdp(2, "sendrecv", "8"), 0, true, false},
      {"unreadable", Before::Nothing, "INVITE", unreadable, 488, false, false},
      {"offer while this end's change is out", Before::OwnChangeOut, "UPDATE", bob_sdp(2), 491, false, false},
      {"UPDATE without offer while a change is out", Before::OwnChangeOut, "UPDATE", "", 200, false, false},
      {"offer while this end's change only waits", Before::OwnChangeOwed, "INVITE", bob_sdp(2, "sendonly"), 200,
       false, true},
      {"offer while the answer waits in the ACK", Before::OfferInAck, "UPDATE", bob_sdp(2), 491, false, false},
      {"second offer while the first waits", Before::OfferWaiting, "INVITE", bob_sdp(3), 500, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UserAgent agent = make_agent();
    ConfirmedCall call = confirmed_call(agent, at_ms(0));
    Call* held = agent.find_call(call.id);
    switch (row.before) {
      case Before::Nothing:
        break;
      case Before::OwnChangeOut:
        // The hold's re-INVITE is drained and left unanswered, which keeps this end's offer open
        // when bob's arrives 9 ms later.
        ASSERT_TRUE(agent.hold(call.id, at_ms(1)));
        drain_sent(agent);
        break;
      case Before::OwnChangeOwed:
        // The change is recorded but due only at 3000 ms, long after bob's request at 10 ms.
        // Nothing of this end is on the wire, so bob's offer does not collide and is answered with
        // 200.
        held->session_change.in_flight = InFlightChange{parsed_sdp(alice_sdp(2)), std::nullopt, 1, false, false,
                                                        ChangeKind::HoldState};
        held->session_change.retry_at = at_ms(3000);
        break;
      case Before::OfferWaiting:
        held->session_change.far_end_offer = FarEndOffer{parsed_sdp(bob_sdp(2, "sendrecv", "8")), std::nullopt, {}};
        break;
      case Before::OfferInAck:
        held->offer_in_ack = true;
        break;
    }
    from_bob(agent, bob_in_dialog(call, row.method, 2, "z9hG4bKrow", row.body), at_ms(10));
    auto sent = answers(agent);
    auto events = drain_events(agent);
    if (row.status == 0) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].status()->value, row.status);
      if (row.status == 488) {
        EXPECT_EQ(sent[0].header(sip::HeaderKind::Warning),
                  "399 tavrin \"the session description could not be read\"");
      }
      // The 500 tells bob when to try again. The value may differ from run to run, so only its
      // upper bound of 10 seconds is checked.
      if (row.status == 500) {
        auto after = sent[0].header(sip::HeaderKind::RetryAfter);
        ASSERT_TRUE(after);
        EXPECT_LE(std::stoul(std::string(*after)), 10u);
      }
      if (row.status == 200) {
        EXPECT_TRUE(sent[0].header(sip::HeaderKind::Contact));
        EXPECT_TRUE(sent[0].header(sip::HeaderKind::Allow));
      }
    }
    EXPECT_EQ(events_of<Reoffer>(events).size(), row.reoffer ? 1u : 0u);
    EXPECT_EQ(events_of<SessionChanged>(events).size(), row.session_changed ? 1u : 0u);
    if (row.session_changed) {
      EXPECT_EQ(direction_of(sent[0]), "recvonly") << "a sendonly offer is answered recvonly";
      // The second value of the hold state is the far end's side: bob's sendonly offer puts the
      // call on hold from there.
      EXPECT_EQ(agent.call_hold_state(call.id).second, 1);
    }
    // The owed change was made before bob's offer altered the session. It is kept for its retry
    // but marked stale, not dropped.
    if (row.before == Before::OwnChangeOwed) {
      EXPECT_TRUE(agent.call(call.id)->session_change.in_flight->stale);
    }
  }
}

TEST(FarEndChanges, ApplicationAcceptsOrRefusesAWaitingOffer) {
  struct Row {
    const char* name;
    bool accept;
    uint16_t status;
    bool held_here;
    const char* warning;  // empty: none
  };
  const Row rows[] = {
      {"accepted", true, 200, false, ""},
      {"accepted while held", true, 200, true, ""},
      {"refused 488", false, 488, false, "399 tavrin \"the session description could not be read\""},
      {"refused 603", false, 603, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UserAgent agent = make_agent();
    ConfirmedCall call = confirmed_call(agent, at_ms(0));
    // The hold is set directly in the call, so no re-INVITE of this end goes out before bob's
    // offer.
    agent.find_call(call.id)->held_here = row.held_here ? 1 : 0;
    // Nothing waits yet.
    EXPECT_EQ(agent.accept_session(call.id, alice_sdp(), at_ms(1)).error().text(), "the call is confirmed");
    // Without a waiting offer both calls fail with the call's state as the reason, so an answer
    // that comes too early cannot settle anything.
    EXPECT_EQ(agent.reject_session(call.id, 488, at_ms(1)).error().text(), "the call is confirmed");

    from_bob(agent, bob_in_dialog(call, "INVITE", 2, "z9hG4bKcodec", bob_sdp(2, "sendrecv", "8")), at_ms(10));
    EXPECT_TRUE(answers(agent).empty());
    auto offered = events_of<Reoffer>(drain_events(agent));
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].call, call.id);
    // The hold asked for meanwhile waits for the offer's answer.
    ASSERT_TRUE(agent.set_hold(call.id, !row.held_here, at_ms(11)));
    // Each row asks for the opposite of its present hold state, so there is always a real change
    // to send. It has to wait because bob's offer is still unanswered.
    EXPECT_TRUE(agent.hold_waiting(call.id));

    std::expected<void, AgentError> done =
        row.accept ? agent.accept_session(call.id, alice_sdp(3, "sendrecv"), at_ms(20))
                   : agent.reject_session(call.id, row.status, at_ms(20));
    ASSERT_TRUE(done) << done.error().text();
    auto sent = sent_messages(agent);
    // At least one message, not exactly one, since the waiting hold follows the answer. The answer
    // must come first: sent[0] is read as a response and the rest is checked after it is erased.
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(sent[0].status()->value, row.status);
    if (row.accept) {
      // The application passes sendrecv in both accepted rows, yet a held call is answered
      // sendonly: the agent puts the hold state in itself. It uses the state from before the
      // waiting request, which asks to end the hold in that row.
      EXPECT_EQ(direction_of(sent[0]), row.held_here ? "sendonly" : "sendrecv");
      auto changed = events_of<SessionChanged>(drain_events(agent));
      ASSERT_EQ(changed.size(), 1u);
      EXPECT_EQ(changed[0].remote, parsed_sdp(bob_sdp(2, "sendrecv", "8")).to_string());
    } else {
      auto warning = sent[0].header(sip::HeaderKind::Warning);
      EXPECT_EQ(warning.value_or(""), row.warning);
    }
    // The waiting hold goes out as soon as the far end's offer is settled.
    sent.erase(sent.begin());
    // Exactly one request follows whether the offer was accepted or refused, so a refusal must
    // release the waiting hold too.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request_method()->text(), "INVITE");
    EXPECT_FALSE(agent.hold_waiting(call.id));
  }
}

TEST(FarEndChanges, OfferlessReinviteGetsThisEndsOfferAndTheAckAnswersIt) {
  UserAgent agent = make_agent();
  ConfirmedCall call = confirmed_call(agent, at_ms(0));
  // No body means bob makes no offer. This end then has to offer in its 200, and bob's answer can
  // only come in the ACK.
  from_bob(agent, bob_in_dialog(call, "INVITE", 2, "z9hG4bKempty"), at_ms(10));
  auto sent = answers(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status()->value, 200);
  EXPECT_EQ(parsed_sdp(std::string(sent[0].body())).origin.session_version, 2u);
  EXPECT_TRUE(agent.call(call.id)->offer_in_ack);
  // While the answer is owed, this end's own change waits.
  EXPECT_EQ(agent.reoffer(call.id, alice_sdp(), at_ms(11)).error().text(), "a session change is already running");

  // The ACK carries the INVITE's number, 2, but a branch of its own, as the ACK of a 2xx does. Its
  // inactive answer completes the exchange and shows as a hold by the far end.
  from_bob(agent, with_body(bob_in_dialog(call, "ACK", 2, "z9hG4bKemptyack"), bob_sdp(2, "inactive")), at_ms(20));
  auto changed = events_of<SessionChanged>(drain_events(agent));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_TRUE(changed[0].hold.remote);
  EXPECT_FALSE(agent.call(call.id)->offer_in_ack);
}

// Every request bob sends in the call's dialog reaches the part of the agent
// its method names, and only that part: the answer and the events it makes.
TEST(FarEndRequests, EachMethodInTheDialogGetsItsOwnAnswer) {
  struct Row {
    const char* name;
    const char* method;
    // Whole header lines, each ending in CRLF, added to the request as they stand.
    std::string extra;
    std::string body;
    const char* content_type;
    uint16_t status;
    size_t messages;  // MessageReceived of the call
    size_t digits;    // DtmfReceived of the call
  };
  // Method names are case-sensitive, so "info" counts as unknown and gets 501 like FROB, while
  // PUBLISH is known but not allowed here and gets 405. A NOTIFY that matches no subscription gets
  // 481. An INFO without a body is accepted but yields no digit.
  const Row rows[] = {
      {"INFO with a digit", "INFO", "", "Signal=5\r\nDuration=160\r\n", "application/dtmf-relay", 200, 0, 1},
      {"INFO without a body", "INFO", "", "", "", 200, 0, 0},
      {"lower-case info is an extension", "info", "", "", "", 501, 0, 0},
      {"UPDATE without an offer", "UPDATE", "", "", "", 200, 0, 0},
      {"MESSAGE", "MESSAGE", "", "hello", "text/plain", 200, 1, 0},
      {"NOTIFY of no subscription", "NOTIFY", "Event: dialog\r\nSubscription-State: active\r\n", "", "", 481,
       0, 0},
      {"NOTIFY of a REFER never sent", "NOTIFY", "Event: refer\r\nSubscription-State: active\r\n", "", "", 481,
       0, 0},
      {"SUBSCRIBE to a transfer never asked", "SUBSCRIBE", "Event: refer\r\n", "", "", 403, 0, 0},
      {"REFER without Refer-To", "REFER", "", "", "", 400, 0, 0},
      {"OPTIONS", "OPTIONS", "", "", "", 200, 0, 0},
      {"PUBLISH", "PUBLISH", "Event: presence\r\n", "", "", 405, 0, 0},
      {"extension method", "FROB", "", "", "", 501, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UserAgent agent = make_agent();
    ConfirmedCall confirmed = confirmed_call(agent, at_ms(0));
    std::string text = bob_in_dialog(confirmed, row.method, 2, "z9hG4bKm2", "", row.extra);
    // The content type goes only with a body, so the rows without one leave it empty.
    if (!row.body.empty()) text = with_body(std::move(text), row.body, row.content_type);
    from_bob(agent, text, at_ms(10));
    auto sent = answers(agent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status()->value, row.status);
    auto events = drain_events(agent);
    auto messages = events_of<agent_events::MessageReceived>(events);
    ASSERT_EQ(messages.size(), row.messages);
    // The events must name the call, which shows that the request was matched to its dialog and
    // not handled as one from outside.
    for (const auto& message : messages) EXPECT_EQ(message.call, confirmed.id);
    auto digits = events_of<agent_events::DtmfReceived>(events);
    ASSERT_EQ(digits.size(), row.digits);
    for (const auto& digit : digits) EXPECT_EQ(digit.call, confirmed.id);
    EXPECT_TRUE(events_of<agent_events::Unclaimed>(events).empty());
    const Call* held = agent.call(confirmed.id);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->state, CallState::Confirmed) << "no request here ends the call";
  }
}

}  // namespace
}  // namespace tavrin::ua::test
