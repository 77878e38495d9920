// Client subscriptions through the agent: the SUBSCRIBE as written, the
// refusals of subscribe, the answers to a first SUBSCRIBE and to a refresh
// (each ending, retrying or keeping the subscription), the refresh in the
// dialog at its time, the wait for a NOTIFY, the backoff and its cap, the
// expiry, and the end by Expires 0.
#include <gtest/gtest.h>

#include "subscription_fixture.hpp"
#include "ua/account_location.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;

// An id that names no account gives an error, and the request is never queued. Once an account
// exists, subscribe returns the new id at once and leaves an event and a datagram to be drained.
TEST(AgentSubscribe, FirstSubscribeAsWritten) {
  UserAgent agent = make_agent();
  EXPECT_EQ(agent.subscribe(7, SubscribeRequest::create(kWatched, "dialog"), at_ms(0)).error().text(),
            "no such account");
  AccountId id = agent.add_account(account_to().with_instance_id("urn:uuid:00000000-0000-4000-8000-000000000001"));
  SubscribeRequest request = SubscribeRequest::create(kWatched, "presence").with_accept("application/pidf+xml");
  // The second name contains a space, which a header name may not have. That header is dropped and
  // the request still goes out; the search for its value "skipped" in the sent text proves it.
  request.headers = {{"X-Watch", "yes"}, {"bad name", "skipped"}};
  auto made = agent.subscribe(id, request, at_ms(0));
  ASSERT_TRUE(made);
  auto events = drain_events(agent);
  ASSERT_EQ(events_of<agent_events::Subscribing>(events).size(), 1u);
  EXPECT_EQ(events_of<agent_events::Subscribing>(events)[0].account, id);
  auto sent = drain_sent(agent);
  ASSERT_EQ(sent.size(), 1u);
  const Sent& subscribe = sent[0];
  EXPECT_TRUE(subscribe.text().starts_with("SUBSCRIBE sip:bob@example.com SIP/2.0\r\n"));
  EXPECT_EQ(subscribe.transmit.destination, kRegistrar);
  EXPECT_EQ(header_of(subscribe, sip::HeaderKind::To), "<sip:bob@example.com>");
  // The record keeps the tag and Call-ID it put on the wire. Later NOTIFYs and refreshes are
  // matched against these, so the message and the record must agree.
  EXPECT_EQ(tag_of(header_of(subscribe, sip::HeaderKind::From)), agent.subscription(*made)->local_tag);
  EXPECT_EQ(header_of(subscribe, sip::HeaderKind::CallId), *agent.subscription(*made)->call_id);
  EXPECT_EQ(header_of(subscribe, sip::HeaderKind::CSeq), "1 SUBSCRIBE");
  EXPECT_EQ(header_of(subscribe, sip::HeaderKind::Event), "presence");
  // The request set no expiry, so 3600 is the default that is asked for.
  EXPECT_EQ(header_of(subscribe, sip::HeaderKind::Expires), "3600");
  EXPECT_EQ(header_of(subscribe, sip::HeaderKind::Supported), "gruu");
  EXPECT_EQ(header_of(subscribe, sip::HeaderKind::Accept), "application/pidf+xml");
  EXPECT_EQ(subscribe.message().header_by_name("X-Watch"), "yes");
  EXPECT_EQ(subscribe.text().find("skipped"), std::string::npos);
  EXPECT_FALSE(header_of(subscribe, sip::HeaderKind::Contact).empty());
  // subscription_state gives a plain number, so that the same return can also carry kNoSuchRecord
  // for an id without a record. Hence the cast of the enum here and in the tests below.
  EXPECT_EQ(agent.subscription_state(*made), static_cast<uint8_t>(SubscribeState::Requesting));
  // The wait runs from the moment of subscribing, here 0, and is set before any answer has come.
  // With the 32000 ms that the NoNotify test below relies on, T1 is 500 ms: 64 x 500 = 32000.
  EXPECT_EQ(agent.subscription(*made)->timer_at, std::optional(at_ms(0).saturating_add(agent.sixty_four_t1())))
      << "the wait for the NOTIFY";
  ASSERT_TRUE(agent.next_wakeup());
  EXPECT_EQ(agent.subscription_state(*made + 1), kNoSuchRecord);

  // An account whose server is still unlocated: the id comes back and the
  // subscription has already ended.
  AccountId unlocated = agent.add_account(account_to().with_server_uri(uri("sip:example.com"), false));
  // The call still succeeds, so the caller learns of the failure only through the event. Status
  // and retry_in are both empty: no answer was received, and no retry is planned.
  auto lost = agent.subscribe(unlocated, SubscribeRequest::create(kWatched, "dialog"), at_ms(1));
  ASSERT_TRUE(lost);
  auto ended = drained<agent_events::SubscriptionEnded>(agent);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].subscription, *lost);
  EXPECT_EQ(ended[0].reason, SubscriptionEnd::Unreachable);
  EXPECT_FALSE(ended[0].status);
  EXPECT_FALSE(ended[0].retry_in);
  EXPECT_EQ(agent.subscription_state(*lost), kNoSuchRecord);
}

TEST(AgentSubscribe, AnswersToTheFirstSubscribe) {
  // One answer and what it must lead to. The `fields` are raw header lines, each with its own
  // CRLF, and `least_wait_s` is read only for the rows with `retried` set.
  struct Case {
    const char* name;
    uint16_t status;
    const char* fields;
    SubscriptionEnd reason;
    bool retried;
    uint64_t least_wait_s;
  };
  // Only the two 5xx rows are retried. The other answers end the subscription for good and remove
  // its record, while a retried one keeps its id and moves to Retrying.
  const Case cases[] = {
      {"489", 489, "", SubscriptionEnd::BadEvent, false, 0},
      {"302", 302, "Contact: <sip:elsewhere@example.com>\r\n", SubscriptionEnd::Redirected, false, 0},
      {"403", 403, "", SubscriptionEnd::Refused, false, 0},
      {"603", 603, "", SubscriptionEnd::Refused, false, 0},
      {"503 with Retry-After 120", 503, "Retry-After: 120\r\n", SubscriptionEnd::Unreachable, true, 120},
      {"500", 500, "", SubscriptionEnd::Unreachable, true, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh agent, so every failure is the first one and the plain backoff stays
    // within 30 to 60 s.
    Subscribed subscribed;
    subscribed.answer(subscribed.first, c.status, at_ms(10), c.fields);
    auto ended = drained<agent_events::SubscriptionEnded>(subscribed.agent);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, c.reason);
    ASSERT_TRUE(ended[0].status);
    EXPECT_EQ(ended[0].status->value, c.status);
    EXPECT_TRUE(ended[0].response);
    // SubscriptionEnded is raised in both outcomes; a set retry_in is what tells a pause from a
    // final end.
    EXPECT_EQ(ended[0].retry_in.has_value(), c.retried);
    if (!c.retried) {
      EXPECT_EQ(subscribed.agent.subscription_state(subscribed.id), kNoSuchRecord);
      continue;
    }
    EXPECT_GE(ended[0].retry_in->secs(), c.least_wait_s);
    // The upper bound follows the larger of the backoff and the Retry-After. For the 500 the wait
    // lies in 30 to 60 s; for the 503 it is max(60, 120) = 120, so both bounds meet and the wait
    // must be 120 s in whole seconds.
    EXPECT_LE(ended[0].retry_in->secs(), std::max<uint64_t>(60, c.least_wait_s));
    EXPECT_EQ(subscribed.agent.subscription_state(subscribed.id), static_cast<uint8_t>(SubscribeState::Retrying));
    // Nothing goes before the wait, then a new SUBSCRIBE with a fresh Call-ID, tag and CSeq 1.
    util::Instant due = at_ms(10).saturating_add(*ended[0].retry_in);
    // One second short of the wait: with 120 s this ticks at 119 s after the answer. The checked
    // subtraction falls back to zero, so a wait below a second could not underflow.
    subscribed.agent.tick(at_ms(10).saturating_add(ended[0].retry_in->checked_sub(util::Duration::from_secs(1)).value_or(util::Duration::zero())));
    EXPECT_TRUE(requests_sent(drain_sent(subscribed.agent), "SUBSCRIBE").empty());
    subscribed.agent.tick(due);
    auto again = requests_sent(drain_sent(subscribed.agent), "SUBSCRIBE");
    ASSERT_EQ(again.size(), 1u);
    // The retry is a new subscription under the old id. The CSeq restarts at 1, and Call-ID and
    // From tag must both differ, or the notifier could take it for a request of the earlier
    // attempt.
    EXPECT_EQ(header_of(again[0], sip::HeaderKind::CSeq), "1 SUBSCRIBE");
    EXPECT_NE(header_of(again[0], sip::HeaderKind::CallId), header_of(subscribed.first, sip::HeaderKind::CallId));
    EXPECT_NE(tag_of(header_of(again[0], sip::HeaderKind::From)), tag_of(header_of(subscribed.first, sip::HeaderKind::From)));
    EXPECT_EQ(subscribed.agent.subscription_state(subscribed.id), static_cast<uint8_t>(SubscribeState::Requesting));
  }
}

TEST(AgentSubscribe, GrantOfTheAnswerAndNoNotifyRetry) {
  Subscribed subscribed;
  // The server may shorten the time asked for: 3600 s were requested and 600 s are granted.
  subscribed.accept(subscribed.first, at_ms(10), "Expires: 600\r\n");
  EXPECT_TRUE(drain_events(subscribed.agent).empty()) << "a 2xx raises no event";
  EXPECT_EQ(subscribed.agent.subscription(subscribed.id)->granted, util::Duration::from_secs(600));

  // No NOTIFY within 64 x T1 of the SUBSCRIBE.
  subscribed.agent.tick(at_ms(31999));
  EXPECT_TRUE(drain_events(subscribed.agent).empty());
  subscribed.agent.tick(at_ms(32000));
  auto ended = drained<agent_events::SubscriptionEnded>(subscribed.agent);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, SubscriptionEnd::NoNotify);
  ASSERT_TRUE(ended[0].retry_in);
  // A missing NOTIFY counts as a first failure and uses the same 30 to 60 s backoff as a 500.
  EXPECT_GE(ended[0].retry_in->secs(), 30u);
  EXPECT_LE(ended[0].retry_in->secs(), 60u);

  // A 2xx without Expires grants what was asked for.
  Subscribed plain;
  plain.accept(plain.first, at_ms(10));
  EXPECT_EQ(plain.agent.subscription(plain.id)->granted, util::Duration::from_secs(3600));
}

TEST(AgentSubscribe, BackoffGrowsAndCaps) {
  // The backoff shared with server location: 30-60 s, 60-120 s, ... capped at 900-1800 s.
  const std::pair<uint32_t, std::pair<uint64_t, uint64_t>> expected[] = {
      {1, {30, 60}}, {2, {60, 120}}, {5, {480, 960}}, {6, {900, 1800}}, {UINT32_MAX, {900, 1800}}};
  for (const auto& [failures, range] : expected) {
    // The draw picks the point within the range, so its smallest and largest values must stay
    // inside the bounds too.
    for (uint32_t draw : {0u, 7u, 1000u, UINT32_MAX}) {
      uint64_t wait = location_retry_delay(failures, draw).secs();
      EXPECT_GE(wait, range.first) << failures << " failures, draw " << draw;
      EXPECT_LE(wait, range.second) << failures << " failures, draw " << draw;
    }
  }
  // Failures saturate instead of wrapping.
  Subscribed subscribed;
  util::Instant now = at_ms(10);
  for (int round = 0; round < 8; ++round) {
    auto subscribes = requests_sent(drain_sent(subscribed.agent), "SUBSCRIBE");
    // In the first round nothing new has been sent, so the fixture's own SUBSCRIBE is answered.
    // From then on it is the one sent by the tick that closed the round before.
    const Sent& latest = subscribes.empty() ? subscribed.first : subscribes.back();
    subscribed.answer(latest, 500, now);
    auto ended = drained<agent_events::SubscriptionEnded>(subscribed.agent);
    ASSERT_EQ(ended.size(), 1u);
    ASSERT_TRUE(ended[0].retry_in);
    EXPECT_LE(ended[0].retry_in->secs(), 1800u);
    // Round 5 is the sixth failure in a row, the first to reach the capped range.
    if (round >= 5) {
      EXPECT_GE(ended[0].retry_in->secs(), 900u) << round;
    }
    // The clock moves exactly to the retry time, so that this tick sends the SUBSCRIBE which the
    // next round answers.
    now = now.saturating_add(*ended[0].retry_in);
    subscribed.agent.tick(now);
  }
  // One failure per round. The last tick has already sent a ninth SUBSCRIBE, and sending alone
  // does not reset the count.
  EXPECT_EQ(subscribed.agent.subscription(subscribed.id)->failures, 8u);
}

// A subscription made active by a first NOTIFY granting `expires` seconds.
struct Active : Subscribed {
  Notifier notifier{first};
  explicit Active(uint32_t expires = 600) {
    accept(first, at_ms(10));
    // The 2xx before it had no Expires and so granted 3600 s; the NOTIFY replaces that with
    // `expires`. EXPECT is used because the fatal ASSERT macros cannot be used in a constructor.
    EXPECT_EQ(notify_answer(agent, notifier.notify("active;expires=" + std::to_string(expires)), at_ms(20)), 200);
    drain_events(agent);
  }
};

TEST(AgentSubscribe, RefreshGoesInTheDialogAtItsTime) {
  Active active;
  // The refresh is timed from the NOTIFY at 20 ms and goes 90 s before the granted 600 s are over:
  // 600 - 90 = 510. The 3600 s of the 2xx no longer count.
  const util::Instant refresh_at = at_ms(20).saturating_add(util::Duration::from_secs(510));
  EXPECT_EQ(active.agent.subscription(active.id)->timer_at, std::optional(refresh_at));
  // One millisecond before the refresh is due, at 510019 ms against 510020 ms.
  active.agent.tick(at_ms(20 + 509999));
  EXPECT_TRUE(requests_sent(drain_sent(active.agent), "SUBSCRIBE").empty());
  active.agent.tick(refresh_at);
  auto refresh = requests_sent(drain_sent(active.agent), "SUBSCRIBE");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_TRUE(refresh[0].text().starts_with("SUBSCRIBE sip:bob@192.0.2.1:5060 SIP/2.0")) << "to the remote target";
  // Same Call-ID, next CSeq and the notifier's tag in To: together these make it a request within
  // the existing dialog, unlike a retry, which changes all of them.
  EXPECT_EQ(header_of(refresh[0], sip::HeaderKind::CallId), header_of(active.first, sip::HeaderKind::CallId));
  EXPECT_EQ(header_of(refresh[0], sip::HeaderKind::CSeq), "2 SUBSCRIBE");
  EXPECT_EQ(tag_of(header_of(refresh[0], sip::HeaderKind::To)), "n1");
  EXPECT_EQ(header_of(refresh[0], sip::HeaderKind::Expires), "3600") << "the asked expiry, not the granted one";
  EXPECT_EQ(active.agent.subscription_state(active.id), static_cast<uint8_t>(SubscribeState::Active));
  active.accept(refresh[0], refresh_at);
  // The NOTIFY after the refresh grants another 600 s and moves the timer to 510 s after the
  // refresh. The subscription was already Active, so no second Subscribed event is raised.
  EXPECT_EQ(notify_answer(active.agent, active.notifier.notify("active;expires=600"), refresh_at), 200);
  EXPECT_TRUE(drained<agent_events::Subscribed>(active.agent).empty()) << "the phase did not change";
  EXPECT_EQ(active.agent.subscription(active.id)->timer_at,
            std::optional(refresh_at.saturating_add(util::Duration::from_secs(510))));
}

TEST(AgentSubscribe, AnswersToARefresh) {
  struct Case {
    const char* name;
    uint16_t status;
    std::optional<SubscriptionEnd> ended;  // none: kept, refreshed again later
    bool retried;
  };
  // A refusal of the refresh ends the subscription for good, a 501 gives up the dialog but tries
  // again with a new one, and a 500 leaves the dialog in use and only delays the next refresh.
  const Case cases[] = {
      {"481 ends it", 481, SubscriptionEnd::Refused, false},
      {"404 ends it", 404, SubscriptionEnd::Refused, false},
      {"489 ends it", 489, SubscriptionEnd::BadEvent, false},
      {"501 subscribes anew", 501, SubscriptionEnd::Unreachable, true},
      {"500 keeps it", 500, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Active active;
    const util::Instant refresh_at = at_ms(20).saturating_add(util::Duration::from_secs(510));
    active.agent.tick(refresh_at);
    auto refresh = requests_sent(drain_sent(active.agent), "SUBSCRIBE");
    ASSERT_EQ(refresh.size(), 1u);
    active.answer(refresh[0], c.status, refresh_at);
    auto ended = drained<agent_events::SubscriptionEnded>(active.agent);
    // The kept case raises no event at all, so the application does not learn of the failed
    // refresh. The next attempt falls 30 to 60 s later, at 570 s at the latest, while the grant of
    // 600 s still holds.
    if (!c.ended) {
      EXPECT_TRUE(ended.empty());
      EXPECT_EQ(active.agent.subscription_state(active.id), static_cast<uint8_t>(SubscribeState::Active));
      auto next = active.agent.subscription(active.id)->timer_at;
      ASSERT_TRUE(next);
      EXPECT_GE(*next, refresh_at.saturating_add(util::Duration::from_secs(30)));
      EXPECT_LE(*next, refresh_at.saturating_add(util::Duration::from_secs(60)));
      active.agent.tick(*next);
      auto again = requests_sent(drain_sent(active.agent), "SUBSCRIBE");
      ASSERT_EQ(again.size(), 1u);
      // The first SUBSCRIBE had CSeq 1 and the failed refresh used 2, so the next one takes 3. A
      // new subscription would start at 1 again.
      EXPECT_EQ(header_of(again[0], sip::HeaderKind::CSeq), "3 SUBSCRIBE") << "still in the dialog";
      continue;
    }
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, *c.ended);
    EXPECT_EQ(ended[0].status->value, c.status);
    EXPECT_EQ(ended[0].retry_in.has_value(), c.retried);
    EXPECT_EQ(active.agent.subscription_state(active.id),
              c.retried ? static_cast<uint8_t>(SubscribeState::Retrying) : kNoSuchRecord);
  }
}

TEST(AgentSubscribe, RefreshAnswered408SubscribesAnewAfterTheWait) {
  // A 408 ends the dialog's usage at the endpoint: the subscription is kept
  // until the retry, which finds no dialog and starts a new subscription.
  Active active;
  const util::Instant refresh_at = at_ms(20).saturating_add(util::Duration::from_secs(510));
  active.agent.tick(refresh_at);
  auto refresh = requests_sent(drain_sent(active.agent), "SUBSCRIBE");
  ASSERT_EQ(refresh.size(), 1u);
  active.answer(refresh[0], 408, refresh_at);
  EXPECT_TRUE(drained<agent_events::SubscriptionEnded>(active.agent).empty());
  EXPECT_EQ(active.agent.subscription_state(active.id), static_cast<uint8_t>(SubscribeState::Active));
  // The timer set by the 408 fires here. As the dialog is gone, no refresh can go, so the end is
  // reported now together with a further wait, and the state becomes Retrying.
  active.agent.tick(*active.agent.subscription(active.id)->timer_at);
  auto ended = drained<agent_events::SubscriptionEnded>(active.agent);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, SubscriptionEnd::Unreachable);
  EXPECT_TRUE(ended[0].retry_in);
  EXPECT_EQ(active.agent.subscription_state(active.id), static_cast<uint8_t>(SubscribeState::Retrying));
}

TEST(AgentSubscribe, GrantedTimeRunsOut) {
  // The refresh at 70 s is never answered (its time-out would keep the
  // subscription), and the grant of 100 s runs out first.
  Active active(100);
  // With a grant of 100 s the refresh is due 70 s after the NOTIFY at 20 ms.
  active.agent.tick(at_ms(20 + 70000));
  ASSERT_EQ(requests_sent(drain_sent(active.agent), "SUBSCRIBE").size(), 1u);
  std::vector<agent_events::SubscriptionEnded> ended;
  // The grant ends at 100020 ms, so the last tick, at 100500, is the first one past it. The
  // unanswered refresh of 70020 ms would time out only 32 s later, at 102020 ms, so the expiry is
  // what ends the subscription. Events are gathered over all ticks to show that it ends exactly
  // once.
  for (uint64_t at = 70500; at <= 100500; at += 500) {
    active.agent.tick(at_ms(at));
    for (auto& e : drained<agent_events::SubscriptionEnded>(active.agent)) ended.push_back(e);
  }
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, SubscriptionEnd::Expired);
  EXPECT_EQ(active.agent.subscription_state(active.id), kNoSuchRecord);
}

TEST(AgentSubscribe, EndSendsExpiresZeroAndTheFinalNotifyEndsIt) {
  Active active;
  // An unknown id is refused with an error and leaves the real subscription untouched.
  EXPECT_EQ(active.agent.end_subscription(active.id + 9, at_ms(30)).error().text(), "no such subscription");
  // Within a dialog the end is only requested here. The record lives on until the notifier
  // confirms it, so the 2xx at 40 ms does not end it either.
  ASSERT_TRUE(active.agent.end_subscription(active.id, at_ms(30)));
  auto end = requests_sent(drain_sent(active.agent), "SUBSCRIBE");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(header_of(end[0], sip::HeaderKind::Expires), "0");
  EXPECT_TRUE(drained<agent_events::SubscriptionEnded>(active.agent).empty()) << "the final NOTIFY ends it";
  active.accept(end[0], at_ms(40));
  // Whatever reason the notifier gives, this end asked for the end.
  EXPECT_EQ(notify_answer(active.agent, active.notifier.notify("terminated;reason=noresource"), at_ms(50)), 200);
  auto ended = drained<agent_events::SubscriptionEnded>(active.agent);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, SubscriptionEnd::Unsubscribed);
  EXPECT_FALSE(ended[0].retry_in);
  EXPECT_EQ(active.agent.subscription_state(active.id), kNoSuchRecord);

  // Without a dialog there is nothing to send: it ends at once.
  Subscribed waiting;
  // Neither an answer nor a NOTIFY has arrived, so there is no dialog to send Expires 0 in. The
  // event comes straight from the call, without waiting for a tick.
  ASSERT_TRUE(waiting.agent.end_subscription(waiting.id, at_ms(5)));
  EXPECT_TRUE(drain_sent(waiting.agent).empty());
  auto at_once = drained<agent_events::SubscriptionEnded>(waiting.agent);
  ASSERT_EQ(at_once.size(), 1u);
  EXPECT_EQ(at_once[0].reason, SubscriptionEnd::Unsubscribed);
}

TEST(AgentSubscribe, UnansweredChallengeEndsItRefused) {
  // The account has no password: nothing answers the 401.
  Subscribed subscribed;
  // The challenge is treated like any other refusal, and the event carries the 401 and its
  // response, so the application can see why.
  subscribed.answer(subscribed.first, 401, at_ms(10), "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\r\n");
  auto ended = drained<agent_events::SubscriptionEnded>(subscribed.agent);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, SubscriptionEnd::Refused);
  EXPECT_EQ(ended[0].status->value, 401);
  EXPECT_TRUE(ended[0].response);
}

TEST(AgentSubscribe, ChallengeAnsweredGoesOnWithTheResend) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(
      account_to().with_realms({"example.com"}).with_credentials(auth::Credentials::create("alice", "secret")));
  auto made = agent.subscribe(id, SubscribeRequest::create(kWatched, "dialog"), at_ms(0));
  ASSERT_TRUE(made);
  // The element is copied out, because the drained vector is a temporary. Should nothing have been
  // sent, at() throws and the test fails instead of reading past the end.
  Sent first = drain_sent(agent).at(0);
  std::string storage;
  ASSERT_TRUE(agent.pump_input(
      registrar_answer(first, 407, "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n7\"\r\n", storage),
      at_ms(10)));
  auto resent = requests_sent(drain_sent(agent), "SUBSCRIBE");
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(header_of(resent[0], sip::HeaderKind::CSeq), "2 SUBSCRIBE");
  // The resend uses up a CSeq, and the record must follow it. Were it still at 1, a later request
  // in the dialog would repeat number 2.
  EXPECT_EQ(agent.subscription(*made)->cseq, 2u);
  EXPECT_TRUE(drained<agent_events::SubscriptionEnded>(agent).empty());
  // The answer to the resend reaches the subscription.
  ASSERT_TRUE(agent.pump_input(registrar_answer(resent[0], 200, "Expires: 900\r\n", storage), at_ms(20)));
  // The 900 s differ from the 3600 s asked for, so they can only come from this answer: the resend
  // is still tied to the subscription.
  EXPECT_EQ(agent.subscription(*made)->granted, util::Duration::from_secs(900));
}

TEST(AgentSubscribe, FailsOverToTheNextLocatedServer) {
  UserAgent agent = make_agent();
  AccountId id = located_account(agent);
  auto made = agent.subscribe(id, SubscribeRequest::create(kWatched, "dialog"), at_ms(0));
  ASSERT_TRUE(made);
  Sent first = drain_sent(agent).at(0);
  EXPECT_EQ(first.transmit.destination, kFirst);
  drain_events(agent);
  std::string storage;
  // With another located server left, a 503 moves the same request on. With none left, as in the
  // table of first answers above, it ends the subscription as Unreachable.
  ASSERT_TRUE(agent.pump_input(answer_input(first, 503, storage), at_ms(10)));
  auto moved = requests_sent(drain_sent(agent), "SUBSCRIBE");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].transmit.destination, kSecond);
  EXPECT_TRUE(drained<agent_events::SubscriptionEnded>(agent).empty()) << "the subscription never saw the 503";
  // The answer of the second server reaches it.
  ASSERT_TRUE(agent.pump_input(registrar_answer(moved[0], 200, "Expires: 700\r\n", storage), at_ms(20)));
  // The 700 s prove that the answer to the moved request is matched to the subscription that sent
  // the first one.
  EXPECT_EQ(agent.subscription(*made)->granted, util::Duration::from_secs(700));
}

TEST(AgentSubscribe, RecoveryMarksSubscriptionsStaleAndSubscribesAnew) {
  Active active;
  // Suspending turns the active subscription into a Retrying one without a timer, so a tick alone
  // would not bring it back; resumed() is what sends the new SUBSCRIBE.
  SuspendCounts counts = active.agent.suspending(at_ms(1000));
  EXPECT_EQ(counts.subscriptions, 1u);
  EXPECT_EQ(active.agent.subscription_state(active.id), static_cast<uint8_t>(SubscribeState::Retrying));
  EXPECT_FALSE(active.agent.subscription(active.id)->timer_at) << "a stale subscription waits for the ladder";
  active.agent.resumed(at_ms(2000));
  auto again = requests_sent(drain_sent(active.agent), "SUBSCRIBE");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(header_of(again[0], sip::HeaderKind::CSeq), "1 SUBSCRIBE");
  EXPECT_NE(header_of(again[0], sip::HeaderKind::CallId), header_of(active.first, sip::HeaderKind::CallId));
  // No To tag of the old dialog may appear, since the recovered subscription starts outside any
  // dialog.
  EXPECT_EQ(again[0].text().find(";tag=n1"), std::string::npos);
  EXPECT_EQ(active.agent.subscription_state(active.id), static_cast<uint8_t>(SubscribeState::Requesting));
}


TEST(AgentSubscribe, FailedFlowRetriesTheLiveSubscriptionsOnIt) {
  // Alice's account sends over its own TCP connection (transport 5) and holds
  // an active subscription and one still waiting for its NOTIFY; bob's
  // account is on UDP with an active one. The TCP flow fails.
  constexpr endpoint::TransportId kStream = 5;
  UserAgent agent = make_agent();
  // The connection is announced to the agent before the account that names it sends anything.
  ASSERT_TRUE(
      agent.pump_input(endpoint::input::Bound{kLocal, kRegistrar, kStream, sip::TransportProtocol::Tcp}, at_ms(0)));
  const AccountId over_tcp = agent.add_account(Account::create(uri("sip:alice@example.com"),
                                                               uri("sip:alice@192.0.2.10:5060"), uri("sip:example.com"),
                                                               kRegistrar, kStream, sip::TransportProtocol::Tcp,
                                                               util::Duration::zero()));
  const AccountId over_udp = agent.add_account(account_to(kRegistrar, "sip:bob@192.0.2.10:5060"));
  const SubscriptionId live = agent.subscribe(over_tcp, SubscribeRequest::create(kWatched, "dialog"), at_ms(0)).value();
  const SubscriptionId waiting =
      agent.subscribe(over_tcp, SubscribeRequest::create(kWatched, "presence"), at_ms(0)).value();
  const SubscriptionId elsewhere =
      agent.subscribe(over_udp, SubscribeRequest::create(kWatched, "dialog"), at_ms(0)).value();
  // The requests come out in the order of the subscribe calls: first[0] is `live`, first[1] is
  // `waiting` and first[2] is `elsewhere`. The rest of the test relies on these positions.
  auto first = requests_sent(drain_sent(agent), "SUBSCRIBE");
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].transmit.transport, kStream);
  EXPECT_EQ(first[2].transmit.transport, 0u);
  // Answered, so that nothing is retransmitted; the one waiting gets no NOTIFY.
  for (const Sent& subscribe : first) {
    std::string answer;
    (void)answer_input(subscribe, 200, answer);
    if (subscribe.transmit.transport == kStream) {
      ASSERT_TRUE(agent.pump_input(endpoint::input::Stream{answer, kStream}, at_ms(5)));
    } else {
      ASSERT_TRUE(agent.pump_input(endpoint::input::Datagram{kRegistrar, kLocal, answer, 0}, at_ms(5)));
    }
  }
  // Only first[0] and first[2] get a notifier. first[1] stays without a NOTIFY and so remains in
  // Requesting.
  Notifier tcp_notifier(first[0]);
  ASSERT_TRUE(agent.pump_input(endpoint::input::Stream{tcp_notifier.notify("active;expires=600"), kStream}, at_ms(10)));
  drain_sent(agent);
  Notifier udp_notifier(first[2]);
  EXPECT_EQ(notify_answer(agent, udp_notifier.notify("active;expires=600"), at_ms(10)), 200);
  drain_sent(agent);
  drain_events(agent);
  ASSERT_EQ(agent.subscription_state(live), static_cast<uint8_t>(SubscribeState::Active));

  // The failure is put straight into the endpoint's event queue, and run_endpoint_events makes the
  // agent handle it at 1000 ms.
  agent.endpoint().push_event(endpoint::events::FlowFailed{kStream});
  agent.run_endpoint_events(at_ms(1000));
  auto events = drain_events(agent);
  auto ended = events_of<agent_events::SubscriptionEnded>(events);
  // Only the active subscription on the failed transport ends. `waiting` shares the transport but
  // keeps its own running wait for a NOTIFY, and `elsewhere` uses another transport.
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].subscription, live);
  EXPECT_EQ(ended[0].reason, SubscriptionEnd::Unreachable);
  EXPECT_FALSE(ended[0].status);
  ASSERT_TRUE(ended[0].retry_in);
  EXPECT_GE(ended[0].retry_in->secs(), 30u);
  EXPECT_LE(ended[0].retry_in->secs(), 60u);
  EXPECT_EQ(events_of<agent_events::FlowFailed>(events).size(), 1u) << "the flow failure still reaches the engine";
  EXPECT_EQ(agent.subscription_state(live), static_cast<uint8_t>(SubscribeState::Retrying));
  EXPECT_EQ(agent.subscription_state(waiting), static_cast<uint8_t>(SubscribeState::Requesting));
  EXPECT_EQ(agent.subscription_state(elsewhere), static_cast<uint8_t>(SubscribeState::Active));
  EXPECT_TRUE(drain_sent(agent).empty());

  // After its wait it subscribes anew, over the account's connection.
  const util::Instant retry = at_ms(1000).saturating_add(*ended[0].retry_in);
  // One millisecond before the retry is due nothing may go out.
  agent.tick(retry.saturating_sub(util::Duration::from_millis(1)));
  EXPECT_TRUE(requests_sent(drain_sent(agent), "SUBSCRIBE").empty());
  agent.tick(retry);
  auto again = requests_sent(drain_sent(agent), "SUBSCRIBE");
  // The wait of `waiting` may have run out by now, at 32 s, but its own retry comes at least 30 s
  // after that, at 62 s or later. The retry of `live` is due by 61 s, so exactly one SUBSCRIBE is
  // expected.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].transmit.transport, kStream);
  // The event package tells the two apart: "dialog" belongs to `live`, while `waiting` asked for
  // "presence".
  EXPECT_EQ(header_of(again[0], sip::HeaderKind::Event), "dialog");
  EXPECT_EQ(header_of(again[0], sip::HeaderKind::CSeq), "1 SUBSCRIBE");
  EXPECT_NE(header_of(again[0], sip::HeaderKind::CallId), header_of(first[0], sip::HeaderKind::CallId));
  EXPECT_EQ(agent.subscription_state(live), static_cast<uint8_t>(SubscribeState::Requesting));
  // The agent's own consistency check runs last, after a failure and a retry have changed its
  // records; its error text is printed only if it fails.
  EXPECT_TRUE(agent.check()) << agent.check().error();
}

}  // namespace
}  // namespace tavrin::ua
