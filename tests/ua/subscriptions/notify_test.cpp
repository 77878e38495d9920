// NOTIFYs of client subscriptions through the agent: the answers of NOTIFYs
// that match nothing or cannot be read, the Subscription-State table (phase,
// grant, refresh point, the one Subscribed per change), terminating reasons
// that end or retry, forked notifiers inside and after the fork window, and
// the bodies of each package read into their events.
#include <gtest/gtest.h>

#include "subscription_fixture.hpp"
#include "ua/documents/presence.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;

TEST(AgentNotify, AnswersOfNotifiesThatDoNotApply) {
  Subscribed subscribed;
  Notifier notifier(subscribed.first);
  UserAgent& agent = subscribed.agent;

  // No subscription holds the To tag.
  std::string stranger = notifier.notify("active");
  stranger.replace(stranger.find(";tag=", stranger.find("\r\nTo: ")) + 5, 32, std::string(32, 'f'));
  EXPECT_EQ(notify_answer(agent, stranger, at_ms(5)), 481);
  // No To tag at all.
  std::string untagged = notifier.notify("active");
  size_t to = untagged.find("\r\nTo: ");
  size_t tag = untagged.find(";tag=", to);
  untagged.erase(tag, untagged.find("\r\n", tag) - tag);
  EXPECT_EQ(notify_answer(agent, untagged, at_ms(6)), 481);
  // The right dialog, the wrong package.
  notifier.set_event("presence");
  EXPECT_EQ(notify_answer(agent, notifier.notify("active"), at_ms(7)), 489);
  notifier.set_event("dialog;id=7");
  EXPECT_EQ(notify_answer(agent, notifier.notify("active"), at_ms(8)), 489) << "the id parameter counts";
  // No Subscription-State.
  notifier.set_event("dialog");
  EXPECT_EQ(notify_answer(agent, notifier.notify(""), at_ms(9)), 400);
  EXPECT_TRUE(drain_events(agent).empty());
  EXPECT_EQ(agent.subscription_state(subscribed.id), static_cast<uint8_t>(SubscribeState::Requesting));
  // And the one that applies.
  EXPECT_EQ(notify_answer(agent, notifier.notify("active"), at_ms(10)), 200);
  EXPECT_EQ(agent.subscription_state(subscribed.id), static_cast<uint8_t>(SubscribeState::Active));
}

TEST(AgentNotify, SubscriptionStateTable) {
  struct Case {
    const char* name;
    const char* answer_fields;  // the 2xx to the SUBSCRIBE
    const char* state;
    SubscribeState phase;
    uint64_t granted_s;
    uint64_t refresh_s;
  };
  const Case cases[] = {
      {"expires=600 after asking 3600", "", "active;expires=600", SubscribeState::Active, 600, 510},
      {"the 2xx's Expires", "Expires: 1200\r\n", "active", SubscribeState::Active, 1200, 1020},
      {"neither: what was asked", nullptr, "pending", SubscribeState::Pending, 3600, 3060},
      {"expires=40", "", "active;expires=40", SubscribeState::Active, 40, 20},
      {"expires=1", "", "active;expires=1", SubscribeState::Active, 1, 1},
      {"an unknown state reads as active", "", "waiting;expires=100", SubscribeState::Active, 100, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Subscribed subscribed;
    if (c.answer_fields) subscribed.accept(subscribed.first, at_ms(5), c.answer_fields);
    Notifier notifier(subscribed.first);
    EXPECT_EQ(notify_answer(subscribed.agent, notifier.notify(c.state), at_ms(10)), 200);
    auto events = drain_events(subscribed.agent);
    auto changed = events_of<agent_events::Subscribed>(events);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].state, c.phase);
    EXPECT_EQ(changed[0].expires, util::Duration::from_secs(c.granted_s));
    EXPECT_EQ(changed[0].refresh_in, util::Duration::from_secs(c.refresh_s));
    EXPECT_EQ(events_of<agent_events::Notified>(events).size(), 1u);
    EXPECT_EQ(subscribed.agent.subscription_state(subscribed.id), static_cast<uint8_t>(c.phase));
    // The same NOTIFY again changes no phase.
    EXPECT_EQ(notify_answer(subscribed.agent, notifier.notify(c.state), at_ms(20)), 200);
    events = drain_events(subscribed.agent);
    EXPECT_TRUE(events_of<agent_events::Subscribed>(events).empty());
    EXPECT_EQ(events_of<agent_events::Notified>(events).size(), 1u);
  }
}

TEST(AgentNotify, TerminatingReasons) {
  struct Case {
    const char* state;
    SubscriptionEnd reason;
    std::optional<std::pair<uint64_t, uint64_t>> wait_s;  // none: ended for good
  };
  const Case cases[] = {
      {"terminated;reason=noresource", SubscriptionEnd::NoResource, std::nullopt},
      {"terminated;reason=rejected", SubscriptionEnd::Rejected, std::nullopt},
      {"terminated;reason=invariant", SubscriptionEnd::Invariant, std::nullopt},
      {"terminated;reason=Deactivated", SubscriptionEnd::Deactivated, std::pair<uint64_t, uint64_t>{0, 0}},
      {"terminated;reason=timeout", SubscriptionEnd::Timeout, std::pair<uint64_t, uint64_t>{0, 0}},
      {"terminated;reason=probation", SubscriptionEnd::Probation, std::pair<uint64_t, uint64_t>{30, 60}},
      {"terminated;reason=probation;retry-after=300", SubscriptionEnd::Probation,
       std::pair<uint64_t, uint64_t>{300, 300}},
      {"terminated;reason=giveup", SubscriptionEnd::GaveUp, std::pair<uint64_t, uint64_t>{30, 60}},
      {"terminated", SubscriptionEnd::Unstated, std::pair<uint64_t, uint64_t>{30, 60}},
      {"terminated;reason=moved", SubscriptionEnd::Unstated, std::pair<uint64_t, uint64_t>{30, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    Subscribed subscribed;
    subscribed.accept(subscribed.first, at_ms(5));
    Notifier notifier(subscribed.first);
    EXPECT_EQ(notify_answer(subscribed.agent, notifier.notify("active"), at_ms(10)), 200);
    drain_events(subscribed.agent);
    EXPECT_EQ(notify_answer(subscribed.agent, notifier.notify(c.state, "application/dialog-info+xml", "<x/>"),
                            at_ms(20)),
              200);
    auto events = drain_events(subscribed.agent);
    EXPECT_TRUE(events_of<agent_events::Notified>(events).empty()) << "a terminating NOTIFY's body is not read";
    auto ended = events_of<agent_events::SubscriptionEnded>(events);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, c.reason);
    EXPECT_FALSE(ended[0].status);
    if (!c.wait_s) {
      EXPECT_FALSE(ended[0].retry_in);
      EXPECT_EQ(subscribed.agent.subscription_state(subscribed.id), kNoSuchRecord);
      continue;
    }
    ASSERT_TRUE(ended[0].retry_in);
    EXPECT_GE(ended[0].retry_in->secs(), c.wait_s->first);
    EXPECT_LE(ended[0].retry_in->secs(), c.wait_s->second);
    EXPECT_EQ(subscribed.agent.subscription_state(subscribed.id), static_cast<uint8_t>(SubscribeState::Retrying));
    EXPECT_EQ(subscribed.agent.watched_dialogs(subscribed.id), nullptr) << "no documents while retrying";
    subscribed.agent.tick(at_ms(20).saturating_add(*ended[0].retry_in));
    auto again = requests_sent(drain_sent(subscribed.agent), "SUBSCRIBE");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(header_of(again[0], sip::HeaderKind::CSeq), "1 SUBSCRIBE");
    EXPECT_NE(header_of(again[0], sip::HeaderKind::CallId), header_of(subscribed.first, sip::HeaderKind::CallId));
    EXPECT_EQ(again[0].text().find(";tag=n1"), std::string::npos) << "outside the old dialog";
  }
}

TEST(AgentNotify, ForkedNotifierInsideAndAfterTheWindow) {
  Subscribed subscribed;
  UserAgent& agent = subscribed.agent;
  Notifier first(subscribed.first, "n1");
  Notifier second(subscribed.first, "n2");
  EXPECT_EQ(notify_answer(agent, first.notify("active;expires=600"), at_ms(10)), 200);
  drain_events(agent);
  EXPECT_EQ(notify_answer(agent, second.notify("pending;expires=300"), at_ms(20)), 200);
  auto events = drain_events(agent);
  ASSERT_GE(events.size(), 3u);
  const auto* forked = std::get_if<agent_events::SubscriptionForked>(&events[0]);
  ASSERT_NE(forked, nullptr);
  EXPECT_EQ(forked->subscription, subscribed.id);
  const SubscriptionId sibling = forked->sibling;
  const auto* state = std::get_if<agent_events::Subscribed>(&events[1]);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->subscription, sibling);
  EXPECT_EQ(state->state, SubscribeState::Pending);
  ASSERT_NE(std::get_if<agent_events::Notified>(&events[2]), nullptr);
  EXPECT_EQ(agent.subscription_state(sibling), static_cast<uint8_t>(SubscribeState::Pending));
  EXPECT_EQ(agent.subscription(sibling)->remote_tag, std::optional<std::string>("n2"));
  // Each notifier's NOTIFYs go to its own subscription from then on.
  EXPECT_EQ(notify_answer(agent, second.notify("active;expires=300"), at_ms(30)), 200);
  EXPECT_EQ(agent.subscription_state(sibling), static_cast<uint8_t>(SubscribeState::Active));
  EXPECT_TRUE(events_of<agent_events::SubscriptionForked>(drain_events(agent)).empty());

  // After 64 x T1 a third notifier is refused.
  Notifier third(subscribed.first, "n3");
  EXPECT_EQ(notify_answer(agent, third.notify("active"), at_ms(33000)), 489);
  // Ending the first leaves the sibling and its dialog alone.
  ASSERT_TRUE(agent.end_subscription(subscribed.id, at_ms(34000)));
  auto end = requests_sent(drain_sent(agent), "SUBSCRIBE");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(tag_of(header_of(end[0], sip::HeaderKind::To)), "n1");
  EXPECT_EQ(notify_answer(agent, second.notify("active;expires=300"), at_ms(35000)), 200);
  EXPECT_EQ(agent.subscription_state(sibling), static_cast<uint8_t>(SubscribeState::Active));
}

TEST(AgentNotify, ForkedNotifiersAreBounded) {
  // Notifiers n2 to n20 each end at once inside the fork window: none of
  // them makes a subscription, so the tick that follows sends nothing.
  {
    Subscribed subscribed;
    UserAgent& agent = subscribed.agent;
    subscribed.accept(subscribed.first, at_ms(5));
    Notifier first(subscribed.first, "n1");
    EXPECT_EQ(notify_answer(agent, first.notify("active;expires=600"), at_ms(10)), 200);
    drain_events(agent);
    for (int n = 2; n <= 20; ++n) {
      SCOPED_TRACE(n);
      Notifier other(subscribed.first, "n" + std::to_string(n));
      EXPECT_EQ(notify_answer(agent, other.notify("terminated;reason=deactivated"), at_ms(100 + n * 1000)), 481);
    }
    // One that states nothing is not taken either.
    Notifier silent(subscribed.first, "n21");
    EXPECT_EQ(notify_answer(agent, silent.notify(""), at_ms(30000)), 400);
    EXPECT_TRUE(events_of<agent_events::SubscriptionForked>(drain_events(agent)).empty());
    agent.tick(at_ms(32500));
    EXPECT_TRUE(requests_sent(drain_sent(agent), "SUBSCRIBE").empty());
    EXPECT_TRUE(drain_events(agent).empty());
    EXPECT_EQ(agent.subscription_state(subscribed.id), static_cast<uint8_t>(SubscribeState::Active));
    EXPECT_TRUE(agent.check()) << agent.check().error();
  }
  // Twenty more active notifiers: sixteen siblings, 481 for the other four;
  // a sibling that ends frees its place for the next new notifier.
  {
    Subscribed subscribed;
    UserAgent& agent = subscribed.agent;
    Notifier first(subscribed.first, "n1");
    EXPECT_EQ(notify_answer(agent, first.notify("active;expires=600"), at_ms(10)), 200);
    drain_events(agent);
    std::vector<uint16_t> answers;
    for (int n = 2; n <= 21; ++n) {
      Notifier other(subscribed.first, "n" + std::to_string(n));
      answers.push_back(notify_answer(agent, other.notify("active;expires=600"), at_ms(100 + n * 100)));
    }
    std::vector<uint16_t> expected(16, 200);
    expected.insert(expected.end(), 4, 481);
    EXPECT_EQ(answers, expected);
    auto forked = events_of<agent_events::SubscriptionForked>(drain_events(agent));
    ASSERT_EQ(forked.size(), 16u);
    for (const auto& one : forked) EXPECT_EQ(one.subscription, subscribed.id);
    EXPECT_TRUE(agent.check()) << agent.check().error();

    // A sibling answering its own dialog again is still taken.
    Notifier second(subscribed.first, "n2");
    second.notify("active;expires=600");  // the CSeq that went before
    EXPECT_EQ(notify_answer(agent, second.notify("terminated;reason=rejected"), at_ms(5000)), 200);
    EXPECT_EQ(agent.subscription_state(forked[0].sibling), kNoSuchRecord);
    drain_events(agent);
    Notifier late(subscribed.first, "n30");
    EXPECT_EQ(notify_answer(agent, late.notify("active"), at_ms(6000)), 200);
    auto again = events_of<agent_events::SubscriptionForked>(drain_events(agent));
    ASSERT_EQ(again.size(), 1u);
    Notifier later(subscribed.first, "n31");
    EXPECT_EQ(notify_answer(agent, later.notify("active"), at_ms(6100)), 481);
    // Ending the first subscription leaves its siblings held and whole.
    ASSERT_TRUE(agent.end_subscription(subscribed.id, at_ms(7000)));
    EXPECT_EQ(agent.subscription_state(again[0].sibling), static_cast<uint8_t>(SubscribeState::Active));
    EXPECT_TRUE(agent.check()) << agent.check().error();
  }
}

// The NOTIFY with its From or To tag parameter (";tag=..." as the notifier
// wrote it) spelt otherwise.
std::string with_tag(std::string text, std::string_view header, std::string_view spelling) {
  const size_t line = text.find(std::string("\r\n") + std::string(header) + ": ");
  const size_t tag = text.find(";tag=", line);
  text.replace(tag, text.find("\r\n", tag) - tag, spelling);
  return text;
}

// A NOTIFY is matched by its To and From tags as they read unquoted,
// however they are written: quoted, spaced, in capitals, with an escape;
// a tag that reads otherwise matches nothing. The dialog's own NOTIFYs come
// past the fork window, so that a From tag read wrongly is refused (489)
// rather than taken as a new notifier.
TEST(AgentNotify, TagsMatchAsTheyReadUnquoted) {
  Subscribed subscribed;
  UserAgent& agent = subscribed.agent;
  Notifier notifier(subscribed.first, "n1");
  ASSERT_EQ(notify_answer(agent, notifier.notify("active;expires=3600"), at_ms(10)), 200);
  drain_events(agent);
  const std::string local = tag_of(header_of(subscribed.first, sip::HeaderKind::From));
  ASSERT_FALSE(local.empty());
  struct Case {
    const char* header;
    std::string spelling;
    uint16_t answer;
  };
  const Case cases[] = {
      {"From", ";tag=n1", 200},
      {"From", ";tag=\"n1\"", 200},
      {"From", ";tag = n1", 200},
      {"From", ";TAG=n1", 200},
      {"From", ";tag=\"n\\1\"", 200},
      {"From", ";x=1;tag=n1", 200},
      {"From", ";tag=n1;tag=n2", 200},
      {"From", ";tag=\"n2\"", 489},
      {"From", ";tag=n1x", 489},
      {"To", ";tag=" + local, 200},
      {"To", ";tag=\"" + local + "\"", 200},
      {"To", ";tag = " + local, 200},
      {"To", ";Tag=" + local + ";x=1", 200},
      {"To", ";tag=\"" + local.substr(0, 1) + "\\" + local.substr(1) + "\"", 200},
      {"To", ";tag=\"" + local + "x\"", 481},
      {"To", ";tag=x" + local, 481},
  };
  uint32_t at = 40000;
  int answered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header) + c.spelling);
    const std::string text = with_tag(notifier.notify("active;expires=3600"), c.header, c.spelling);
    EXPECT_EQ(notify_answer(agent, text, at_ms(at += 10)), c.answer);
    auto events = drain_events(agent);
    EXPECT_EQ(events_of<agent_events::Notified>(events).size(), c.answer == 200 ? 1u : 0u);
    EXPECT_TRUE(events_of<agent_events::SubscriptionForked>(events).empty());
    answered += c.answer == 200;
  }
  EXPECT_EQ(answered, 12);
  EXPECT_EQ(agent.subscription_state(subscribed.id), static_cast<uint8_t>(SubscribeState::Active));
}

std::string dialog_info(uint32_t version, bool full, std::string_view dialogs) {
  return "<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"" +
         std::to_string(version) + "\" state=\"" + (full ? "full" : "partial") +
         "\" entity=\"sip:bob@example.com\">" + std::string(dialogs) + "</dialog-info>";
}

std::string one_dialog(std::string_view id, std::string_view state) {
  return "<dialog id=\"" + std::string(id) + "\"><state>" + std::string(state) + "</state></dialog>";
}

std::vector<std::string> watched_ids(const UserAgent& agent, SubscriptionId id) {
  std::vector<std::string> out;
  if (const auto* dialogs = agent.watched_dialogs(id)) {
    for (const WatchedDialog& dialog : *dialogs) out.push_back(dialog.id);
  }
  return out;
}

TEST(AgentNotify, DialogInfoVersionsMergeAndAskForFullState) {
  Subscribed subscribed;
  UserAgent& agent = subscribed.agent;
  Notifier notifier(subscribed.first);
  subscribed.accept(subscribed.first, at_ms(5));
  EXPECT_EQ(watched_ids(agent, subscribed.id), std::vector<std::string>{}) << "nothing before Active";
  struct Step {
    uint32_t version;
    bool full;
    std::string dialogs;
    bool info;
    bool refresh;
    std::vector<std::string> held;
  };
  const Step steps[] = {
      {5, true, one_dialog("a", "confirmed") + one_dialog("b", "early"), true, false, {"a", "b"}},
      {6, false, one_dialog("b", "terminated") + one_dialog("c", "trying"), true, false, {"a", "c"}},
      {9, false, one_dialog("d", "confirmed"), true, true, {"a", "c", "d"}},
      {8, true, "", false, false, {"a", "c", "d"}},
      {10, true, "", true, false, {}},
  };
  util::Instant now = at_ms(10);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.version);
    std::string text = notifier.notify("active;expires=600", "application/dialog-info+xml",
                                       dialog_info(step.version, step.full, step.dialogs));
    from_server(agent, text, now);
    auto sent = drain_sent(agent);
    EXPECT_EQ(answers_sent(sent), std::vector<uint16_t>{200});
    EXPECT_EQ(requests_sent(sent, "SUBSCRIBE").size(), step.refresh ? 1u : 0u) << "a missed change asks for full state";
    auto notified = drained<agent_events::Notified>(agent);
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].info != nullptr, step.info);
    EXPECT_EQ(watched_ids(agent, subscribed.id), step.held);
    for (const Sent& refresh : requests_sent(sent, "SUBSCRIBE")) subscribed.accept(refresh, now);
    now = now.saturating_add(util::Duration::from_millis(10));
  }
  // A document the reader refuses is answered 200 all the same.
  EXPECT_EQ(notify_answer(agent, notifier.notify("active", "application/dialog-info+xml", "<dialog-info"), now), 200);
  auto notified = drained<agent_events::Notified>(agent);
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].info, nullptr);
}

// The document an event hands out stays as read while the application holds
// it, whatever NOTIFYs come after; one it let go of may be read into anew.
// Four NOTIFYs, the first event held across the next two.
TEST(AgentNotify, DialogInfoHandedOutStaysWhileHeld) {
  Subscribed subscribed;
  UserAgent& agent = subscribed.agent;
  Notifier notifier(subscribed.first);
  subscribed.accept(subscribed.first, at_ms(5));
  const auto body = [](uint32_t version, std::string_view who) {
    return dialog_info(version, true,
                       "<dialog id=\"dialog-of-" + std::string(who) + "-with-a-long-id\"><state>confirmed</state>"
                       "<local><identity>sip:" + std::string(who) + "@example.com</identity></local></dialog>");
  };
  const auto deliver = [&](uint32_t version, std::string_view who, util::Instant now) {
    from_server(agent, notifier.notify("active;expires=600", "application/dialog-info+xml", body(version, who)), now);
    drain_sent(agent);
    auto notified = drained<agent_events::Notified>(agent);
    EXPECT_EQ(notified.size(), 1u);
    return notified.empty() ? nullptr : notified[0].info;
  };
  const auto reads_as = [&](const std::shared_ptr<const DialogInfo>& info, uint32_t version, std::string_view who) {
    ASSERT_NE(info, nullptr);
    const auto want = read_dialog_info(body(version, who));
    ASSERT_TRUE(want);
    EXPECT_EQ(info->version, want->version);
    EXPECT_EQ(info->dialogs, want->dialogs);
  };
  std::shared_ptr<const DialogInfo> first = deliver(1, "first-watched-party", at_ms(10));
  std::shared_ptr<const DialogInfo> second = deliver(2, "second-watched-party", at_ms(20));
  reads_as(first, 1, "first-watched-party");
  reads_as(second, 2, "second-watched-party");
  second.reset();
  const std::shared_ptr<const DialogInfo> third = deliver(3, "third", at_ms(30));
  reads_as(first, 1, "first-watched-party");
  reads_as(third, 3, "third");
  EXPECT_NE(first.get(), third.get());
  first.reset();
  reads_as(deliver(4, "fourth-watched-party", at_ms(40)), 4, "fourth-watched-party");
  reads_as(third, 3, "third");
  EXPECT_EQ(watched_ids(agent, subscribed.id), std::vector<std::string>{"dialog-of-fourth-watched-party-with-a-long-id"});
}

TEST(AgentNotify, MessageSummaryPresenceAndConferenceBodies) {
  {
    SCOPED_TRACE("message-summary");
    Subscribed subscribed("message-summary");
    Notifier notifier(subscribed.first);
    from_server(subscribed.agent,
                notifier.notify("active", "application/simple-message-summary",
                                "Messages-Waiting: yes\r\nMessage-Account: sip:vm@example.com\r\n"
                                "Voice-Message: 2/8 (1/3)\r\n"),
                at_ms(10));
    auto events = drain_events(subscribed.agent);
    auto waiting = events_of<agent_events::MessagesWaiting>(events);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_TRUE(waiting[0].waiting);
    EXPECT_EQ(waiting[0].account, std::optional<std::string>("sip:vm@example.com"));
    EXPECT_EQ(waiting[0].new_messages, 2u);
    EXPECT_EQ(waiting[0].old_messages, 8u);
    EXPECT_EQ(waiting[0].urgent_new, 1u);
    EXPECT_EQ(waiting[0].urgent_old, 3u);
    // Events in their order: Subscribed, MessagesWaiting, Notified.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<agent_events::Subscribed>(events[0]));
    EXPECT_TRUE(std::holds_alternative<agent_events::MessagesWaiting>(events[1]));
    EXPECT_TRUE(std::holds_alternative<agent_events::Notified>(events[2]));

    from_server(subscribed.agent,
                notifier.notify("active", "application/simple-message-summary", "Messages-Waiting: no\r\n"),
                at_ms(20));
    waiting = drained<agent_events::MessagesWaiting>(subscribed.agent);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_FALSE(waiting[0].waiting);
    EXPECT_EQ(waiting[0].new_messages + waiting[0].old_messages + waiting[0].urgent_new + waiting[0].urgent_old, 0u);
  }
  {
    SCOPED_TRACE("presence");
    Subscribed subscribed("presence");
    Notifier notifier(subscribed.first);
    const std::string pidf =
        "<?xml version=\"1.0\"?>\n<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"pres:bob@example.com\">"
        "<tuple id=\"t1\"><status><basic>open</basic></status></tuple></presence>";
    from_server(subscribed.agent, notifier.notify("active", "application/pidf+xml", pidf), at_ms(10));
    auto changed = drained<agent_events::PresenceChanged>(subscribed.agent);
    ASSERT_EQ(changed.size(), 1u);
    ASSERT_NE(changed[0].presence, nullptr);
    EXPECT_EQ(changed[0].presence, subscribed.agent.subscription(subscribed.id)->presence);
    // The same body on a dialog subscription is only reported.
    Subscribed dialog;
    Notifier other(dialog.first);
    from_server(dialog.agent, other.notify("active", "application/pidf+xml", pidf), at_ms(10));
    auto events = drain_events(dialog.agent);
    EXPECT_TRUE(events_of<agent_events::PresenceChanged>(events).empty());
    EXPECT_EQ(events_of<agent_events::Notified>(events).size(), 1u);
  }
  {
    SCOPED_TRACE("conference");
    Subscribed subscribed("conference");
    Notifier notifier(subscribed.first);
    EXPECT_EQ(subscribed.agent.conference_of(subscribed.id), nullptr);
    const std::string info =
        "<?xml version=\"1.0\"?>\n<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" "
        "entity=\"sip:conf@example.com\" state=\"full\" version=\"1\"><users><user entity=\"sip:bob@example.com\" "
        "state=\"full\"></user></users></conference-info>";
    from_server(subscribed.agent, notifier.notify("active", "application/conference-info+xml", info), at_ms(10));
    auto changed = drained<agent_events::ConferenceChanged>(subscribed.agent);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].update, ConferenceUpdate::Applied);
    const ConferenceInfo* picture = subscribed.agent.conference_of(subscribed.id);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->users.size(), 1u);
  }
}


// The Event value against the subscription's package, and the Content-Type
// that picks the body's reader, each written in the usual form and in
// others that read the same or differently.
TEST(AgentNotify, EventAndContentTypeSpellings) {
  struct EventCase {
    const char* package;
    const char* event;
    uint16_t answer;
  };
  const EventCase events[] = {
      {"dialog", "dialog", 200},
      {"dialog", "dialog;foo=1", 200},
      {"dialog", "Dialog", 489},
      {"dialog", "dialog;id=1", 489},
      {"dialog;id=7", "dialog;id=7", 200},
      {"dialog;id=7", "dialog;id=\"7\"", 200},
      {"dialog;id=7", "dialog;ID=7", 200},
      {"dialog;id=7", "dialog", 489},
      {"dialog;id=7", "dialog;id=8", 489},
  };
  for (const EventCase& c : events) {
    SCOPED_TRACE(std::string(c.package) + " / " + c.event);
    Subscribed subscribed(c.package);
    Notifier notifier(subscribed.first);
    notifier.set_event(c.event);
    EXPECT_EQ(notify_answer(subscribed.agent, notifier.notify("active"), at_ms(10)), c.answer);
    auto drained_events = drain_events(subscribed.agent);
    EXPECT_EQ(events_of<agent_events::Notified>(drained_events).size(), c.answer == 200 ? 1u : 0u);
  }

  enum class Read : uint8_t { Nothing, DialogInfo, MessageSummary };
  struct BodyCase {
    const char* package;
    const char* content_type;
    Read read;
  };
  const BodyCase bodies[] = {
      {"dialog", "application/dialog-info+xml", Read::DialogInfo},
      {"dialog", "Application/Dialog-Info+XML", Read::DialogInfo},
      {"dialog", "application/dialog-info+xml;charset=UTF-8", Read::DialogInfo},
      {"dialog", "application / dialog-info+xml", Read::DialogInfo},
      {"dialog", "application/dialog-info+xmlx", Read::Nothing},
      {"dialog", "application/dialog-info", Read::Nothing},
      {"dialog", "text/plain", Read::Nothing},
      {"message-summary", "application/simple-message-summary", Read::MessageSummary},
      {"message-summary", "APPLICATION/Simple-Message-Summary", Read::MessageSummary},
      {"message-summary", "application/dialog-info+xml", Read::Nothing},
  };
  const std::string document = dialog_info(1, true, one_dialog("a", "confirmed"));
  const std::string summary = "Messages-Waiting: yes\r\nVoice-Message: 1/0\r\n";
  for (const BodyCase& c : bodies) {
    SCOPED_TRACE(c.content_type);
    Subscribed subscribed(c.package);
    Notifier notifier(subscribed.first);
    const std::string& body = std::string_view(c.package) == "dialog" ? document : summary;
    EXPECT_EQ(notify_answer(subscribed.agent, notifier.notify("active", c.content_type, body), at_ms(10)), 200);
    auto drained_events = drain_events(subscribed.agent);
    auto notified = events_of<agent_events::Notified>(drained_events);
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].info != nullptr, c.read == Read::DialogInfo);
    EXPECT_EQ(watched_ids(subscribed.agent, subscribed.id).size(), c.read == Read::DialogInfo ? 1u : 0u);
    EXPECT_EQ(events_of<agent_events::MessagesWaiting>(drained_events).size(), c.read == Read::MessageSummary ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tavrin::ua
