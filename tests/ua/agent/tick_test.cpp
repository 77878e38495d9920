// The agent's tick and next wake-up: many items due at one instant fire in
// the tick's order (registrations, calls' session timers, subscriptions,
// referrals, announcements, locations, WebSocket timers); announcements
// expire at their deadline in the order they were made; keep-alives go out
// and a removed account's schedule disappears; WebSocket timers ping, fail
// and close; next_wakeup is the true minimum of every deadline over random
// schedules of accounts, calls, subscriptions and referrals.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "../calls/call_fixture.hpp"
#include "agent_fixture.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;
using util::Duration;

// Puts the deadline into the one field that belongs to the state. The pong deadline is used for an
// open connection only; in the other two states the argument is dropped.
WebSocketConnection connection(WebSocketState state, std::optional<util::Instant> deadline,
                               std::optional<util::Instant> pong = std::nullopt) {
  WebSocketConnection out;
  out.state = state;
  out.peer = kRegistrar;
  out.peer_byte = static_cast<uint8_t>(sip::TransportProtocol::Ws);
  out.rng.seed = "00112233445566778899aabbccddeeff";
  switch (state) {
    case WebSocketState::Handshaking: out.handshake_deadline = deadline; break;
    case WebSocketState::Open:
      out.next_ping = deadline;
      out.pong_deadline = pong;
      break;
    case WebSocketState::Closing: out.close_deadline = deadline; break;
  }
  return out;
}

// One late tick at 100 s meets items that fell due at different times, so the order of the events
// shows the order of the tick's steps and not of the deadlines. A few items lie just beyond the
// tick to show that they stay untouched.
TEST(AgentTick, ManyDueItemsFireInTheTicksOrder) {
  UserAgent agent = make_agent();
  const util::Instant t0 = at_ms(0);
  // Registrations in their retry backoff (due within 60 s).
  std::vector<AccountId> retrying;
  for (int i = 0; i < 3; ++i) {
    AccountId id = agent.add_account(account_to());
    agent.schedule_register_retry(id, std::nullopt, std::nullopt, std::nullopt, t0);
    retrying.push_back(id);
  }
  // Locations that failed (due within 60 s) with no REGISTER waiting.
  std::vector<AccountId> relocating;
  for (int i = 0; i < 2; ++i) {
    AccountId id = agent.add_account(account_to().with_server_uri(uri("sip:example.com:5060"), false));
    agent.locate_server(id, t0);
    auto wanted = events_of<agent_events::LookupWanted>(drain_events(agent));
    // The server URI names a port, so the lookup goes straight to address records. The failed
    // answer puts the location into its backoff, and the tick must then ask again.
    ASSERT_TRUE(agent.looked_up(id, endpoint::Query{std::make_shared<const std::string>("example.com"),
                                                    endpoint::DnsRecordType::A},
                                endpoint::DnsAnswer::failed(), t0));
    relocating.push_back(id);
  }
  // Keep-alives of five accounts, one of them removed before it fires.
  std::vector<AccountId> kept_alive;
  for (int i = 0; i < 5; ++i) {
    AccountId id = agent.add_account(account_to(addr("192.0.2.1:" + std::to_string(6000 + i))));
    // The interval is drawn between 20 and 25 s, so these fire between 80 and 85 s, well before
    // the tick at 100 s.
    agent.schedule_keepalive(id, Duration::from_secs(25), at_ms(60000));
    kept_alive.push_back(id);
  }
  agent.remove_account(kept_alive.back());
  // Two announcements due exactly at the tick, one later.
  AnnouncementId first = agent.add_announcement(0, nullptr, at_ms(80000));
  // An announcement waits 20 s, so 80000 ms falls due at exactly 100000 ms and must fire. The one
  // made at 80001 ms has 1 ms left and must stay.
  AnnouncementId second = agent.add_announcement(0, nullptr, at_ms(80000));
  AnnouncementId later = agent.add_announcement(0, nullptr, at_ms(80001));
  // WebSocket connections in each state.
  agent.add_websocket(11, connection(WebSocketState::Handshaking, at_ms(90000)));
  agent.add_websocket(12, connection(WebSocketState::Open, at_ms(95000)));
  agent.add_websocket(13, connection(WebSocketState::Closing, at_ms(99000)));
  // The next ping is far off, but the pong deadline of 99.5 s has passed, so this connection must
  // fail on the pong alone. Connection 15 differs only in awaiting no pong and must be left alone.
  agent.add_websocket(14, connection(WebSocketState::Open, at_ms(200000), at_ms(99500)));
  agent.add_websocket(15, connection(WebSocketState::Open, at_ms(200000)));
  // Setup produced its own lookups and registrations. They are discarded so that the counts below
  // cover the tick alone.
  drain_events(agent);
  drain_sent(agent);

  const util::Instant now = at_ms(100000);
  agent.tick(now);
  auto events = drain_events(agent);
  // Step order: registrations, announcements, locations, WebSocket timers.
  std::vector<size_t> kinds;
  // Runs of the same kind collapse into one entry. A kind that came back after another one would
  // be listed twice and fail the comparison, so this also proves that the steps do not interleave.
  for (const auto& event : events) {
    if (kinds.empty() || kinds.back() != event.index()) kinds.push_back(event.index());
  }
  const size_t registering = AgentEvent(agent_events::Registering{}).index();
  const size_t missing = AgentEvent(agent_events::AnnouncedCallMissing{}).index();
  const size_t lookup = AgentEvent(agent_events::LookupWanted{}).index();
  const size_t flow_failed = AgentEvent(agent_events::FlowFailed{}).index();
  EXPECT_EQ(kinds, (std::vector<size_t>{registering, missing, lookup, flow_failed}));
  EXPECT_EQ(events_of<agent_events::Registering>(events).size(), 3u);
  auto expired = events_of<agent_events::AnnouncedCallMissing>(events);
  // Both have the same deadline, so only the order in which they were made can decide which comes
  // first.
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(expired[0].announcement, first);
  EXPECT_EQ(expired[1].announcement, second);
  EXPECT_EQ(expired[0].waited, Duration::from_secs(20));
  ASSERT_EQ(agent.announcements().size(), 1u);
  EXPECT_EQ(agent.announcements()[0].id, later);
  EXPECT_EQ(events_of<agent_events::LookupWanted>(events).size(), 2u);
  auto failed = events_of<agent_events::FlowFailed>(events);
  // Connection 12 is due as well, but an overdue ping is sent and is no failure. Handle order and
  // deadline order agree here, so the test does not tell them apart.
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].transport, 11u);
  EXPECT_EQ(failed[1].transport, 13u);
  EXPECT_EQ(failed[2].transport, 14u);
  EXPECT_EQ(agent.flow_failure_reason(11)->text, "the WebSocket handshake was not answered within 10 s");
  EXPECT_EQ(agent.flow_failure_reason(11)->kind, 3);
  EXPECT_EQ(agent.flow_failure_reason(13)->text, "closed by this end; the server never answered the close");
  EXPECT_EQ(agent.flow_failure_reason(13)->kind, 4);
  EXPECT_EQ(agent.flow_failure_reason(14)->text, "no pong within 10 s of a ping (RFC 6455 section 5.5.2)");
  EXPECT_FALSE(agent.flow_failure_reason(12));

  // The open connection pinged: next ping 25 s on, pong wait 10 s.
  const WebSocketConnection* pinged = agent.websocket(12);
  ASSERT_TRUE(pinged);
  // Both times count from the tick at 100 s, not from the 95 s at which the ping was due, so a
  // late tick moves the schedule on instead of catching up.
  EXPECT_EQ(pinged->next_ping, at_ms(125000));
  EXPECT_EQ(pinged->pong_deadline, at_ms(110000));
  // Out: the ping frame, the three REGISTERs, then four keep-alives.
  auto sent = drain_sent(agent);
  // The wire order differs from the event order: the ping comes out first although the WebSocket
  // step reports its events last.
  ASSERT_EQ(sent.size(), 1u + 3u + 4u);
  EXPECT_EQ(sent[0].transmit.transport, 12u);
  EXPECT_EQ(static_cast<uint8_t>(sent[0].text()[0]), 0x89) << "a final ping";
  EXPECT_EQ(static_cast<uint8_t>(sent[0].text()[1]), 0x80) << "masked, empty";
  for (size_t i = 1; i <= 3; ++i) EXPECT_TRUE(sent[i].text().starts_with("REGISTER "));
  // The set leaves the order among the keep-alives open. Four messages with four different ports
  // still prove one for each remaining account; port 6004 belonged to the removed one.
  std::set<uint16_t> ports;
  for (size_t i = 4; i < 8; ++i) {
    EXPECT_EQ(sent[i].text(), "\r\n\r\n");
    EXPECT_EQ(sent[i].transmit.protocol, sip::TransportProtocol::Udp);
    ports.insert(sent[i].transmit.destination.port);
  }
  EXPECT_EQ(ports, (std::set<uint16_t>{6000, 6001, 6002, 6003}));
  EXPECT_FALSE(agent.keepalive().schedule.contains(kept_alive.back()));
  for (size_t i = 0; i < 4; ++i) {
    // The next keep-alive is again 20 to 25 s away, counted from this tick, so it lies between 120
    // and 125 s.
    auto entry = agent.keepalive().schedule.at(kept_alive[i]);
    EXPECT_GE(entry.next, now.saturating_add(Duration::from_secs(20)));
    EXPECT_LE(entry.next, now.saturating_add(Duration::from_secs(25)));
  }

  // A second ping while a pong is awaited leaves the pong deadline alone;
  // the tick after it fails the connection with the pong text.
  agent.tick(at_ms(109999));
  auto after = drain_events(agent);
  // Only the announcement made at 80001 ms is reported, due at 100001 ms. The awaited pong still
  // has 1 ms left, and the keep-alives are not due before 120 s.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(events_of<agent_events::AnnouncedCallMissing>(after)[0].announcement, later);
  agent.tick(at_ms(110000));
  auto pong = events_of<agent_events::FlowFailed>(drain_events(agent));
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0].transport, 12u);
}

// Bob's REFER outside any dialog, naming carol.
std::string referral_from_bob(uint32_t n) {
  // The number goes into both the Call-ID and the branch. Using one twice would make the second
  // REFER look like a retransmission of the first and raise no new referral.
  return bob_request("REFER", 1, "referral-" + std::to_string(n), "", "z9hG4bKref" + std::to_string(n),
                     "Refer-To: <sip:carol@example.com>\r\nReferred-By: <sip:bob@example.com>\r\n");
}

// An answered call of the agent with bob, its dialog entered.
CallId answered_call(UserAgent& agent, util::Instant now) {
  // The INVITE is taken as the first message in the queue, so the caller must have drained older
  // output; otherwise bob would answer the wrong request.
  CallId id = outgoing_call(agent, now);
  bob_answers(agent, id, drain_sent(agent).at(0), now);
  drain_sent(agent);  // the ACK
  return id;
}

// Puts one item behind each step of the tick, including those that need a dialog. The deadlines
// fall between about 20 and 60 s, so a single tick at 100 s finds them all overdue.
TEST(AgentTick, CallsSubscriptionsAndReferralsFireInTheTicksOrder) {
  UserAgent agent = make_agent();
  agent.set_referrals(true);
  AccountId alice = agent.add_account(account_to());
  AccountId retrying = agent.add_account(account_to());
  agent.schedule_register_retry(retrying, std::nullopt, std::nullopt, std::nullopt, at_ms(0));
  // A call whose far end refreshes the session and lets it lapse (60 s).
  CallId lapsing = answered_call(agent, at_ms(1));
  // With a far-end refresher the call is given up before the full 90 s: a third of the interval,
  // 30 s, is held back to send the BYE, which leaves 60 s.
  agent.find_call(lapsing)->session_timer.arm(Duration::from_secs(90), Refresher::FarEnd, at_ms(2));
  // The timer was armed directly on the call's record, so the agent has to be told to take over
  // the new deadline.
  agent.sync_call_deadlines(lapsing);
  // A granted subscription that never gets its NOTIFY (32 s).
  auto subscribed = agent.subscribe(alice, SubscribeRequest::create(uri("sip:bob@example.com"), "dialog"), at_ms(3));
  ASSERT_TRUE(subscribed) << subscribed.error().text();
  std::string storage;
  // The 200 grants the subscription, but no NOTIFY follows. The wait for it ends after 32 s, and
  // the subscription then closes with NoNotify.
  ASSERT_TRUE(agent.pump_input(answer_input(drain_sent(agent).at(0), 200, storage), at_ms(4)));
  // A referral the application never decides on (32 s).
  from_bob(agent, referral_from_bob(1), at_ms(5));
  auto requested = events_of<agent_events::ReferralRequested>(drain_events(agent));
  ASSERT_EQ(requested.size(), 1u);
  AnnouncementId announced = agent.add_announcement(alice, nullptr, at_ms(6));
  AccountId relocating = agent.add_account(account_to().with_server_uri(uri("sip:example.com:5060"), false));
  agent.locate_server(relocating, at_ms(7));
  drain_events(agent);
  ASSERT_TRUE(agent.looked_up(relocating, endpoint::Query{std::make_shared<const std::string>("example.com"),
                                                          endpoint::DnsRecordType::A},
                              endpoint::DnsAnswer::failed(), at_ms(7)));
  agent.add_websocket(11, connection(WebSocketState::Handshaking, at_ms(50000)));
  drain_events(agent);
  drain_sent(agent);

  agent.tick(at_ms(100000));
  // The events of each step, in the order the steps run.
  auto events = drain_events(agent);
  std::vector<size_t> kinds;
  // The expected list follows the step order. Repeats are not collapsed here, so each of the seven
  // kinds must occur exactly once; events of other kinds are filtered out before the comparison.
  const std::vector<size_t> wanted = {
      AgentEvent(agent_events::Registering{}).index(),       AgentEvent(agent_events::CallEnded{}).index(),
      AgentEvent(agent_events::SubscriptionEnded{}).index(), AgentEvent(agent_events::ReferralLapsed{}).index(),
      AgentEvent(agent_events::AnnouncedCallMissing{}).index(), AgentEvent(agent_events::LookupWanted{}).index(),
      AgentEvent(agent_events::FlowFailed{}).index()};
  for (const auto& event : events) {
    if (std::find(wanted.begin(), wanted.end(), event.index()) != wanted.end()) kinds.push_back(event.index());
  }
  EXPECT_EQ(kinds, wanted);
  auto ended = events_of<agent_events::CallEnded>(events);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].call, lapsing);
  EXPECT_EQ(ended[0].reason, CallEndReason::Expired);
  auto failed = events_of<agent_events::SubscriptionEnded>(events);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].subscription, *subscribed);
  EXPECT_EQ(failed[0].reason, SubscriptionEnd::NoNotify);
  auto lapsed = events_of<agent_events::ReferralLapsed>(events);
  ASSERT_EQ(lapsed.size(), 1u);
  EXPECT_EQ(lapsed[0].referral, requested[0].referral);
  EXPECT_EQ(lapsed[0].status.value, 408);
  EXPECT_EQ(events_of<agent_events::AnnouncedCallMissing>(events).at(0).announcement, announced);

  // On the wire: the endpoint's own timers run first (its 408 to the REFER
  // nobody answered in time; the referral's own 408 then finds it answered),
  // then the REGISTER, then the BYE of the lapsed session.
  auto sent = drain_sent(agent);
  const std::vector<std::string> starts = {"SIP/2.0 408 ", "REGISTER ", "BYE "};
  // The exact count also shows that the lapsed subscription, announcement and handshake send
  // nothing.
  ASSERT_EQ(sent.size(), starts.size());
  for (size_t i = 0; i < starts.size(); ++i) EXPECT_TRUE(sent[i].text().starts_with(starts[i])) << sent[i].text();
}

// A tick before any deadline must leave the schedule as it was: the keep-alive lies 20 to 25 s
// ahead, and redrawing its interval at 1 ms would move the wake-up.
TEST(AgentTick, NothingDueChangesNothing) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(account_to());
  agent.schedule_keepalive(id, Duration::from_secs(25), at_ms(0));
  auto before = agent.next_wakeup();
  agent.tick(at_ms(1));
  EXPECT_EQ(agent.next_wakeup(), before);
  EXPECT_TRUE(drain_events(agent).empty());
  EXPECT_TRUE(drain_sent(agent).empty());
  // A keep-alive whose account went disappears at its instant, sending nothing.
  agent.remove_account(id);
  // At 30 s even the longest interval of 25 s has passed. An empty wake-up afterwards shows that
  // the entry itself is gone and not merely silent.
  agent.tick(at_ms(30000));
  EXPECT_TRUE(drain_sent(agent).empty());
  EXPECT_FALSE(agent.next_wakeup());
}

// The earliest deadline, gathered from the records themselves.
std::optional<util::Instant> brute_force_wakeup(const UserAgent& agent, const std::vector<TransportId>& sockets,
                                                const std::vector<SubscriptionId>& subscriptions,
                                                const std::vector<CallId>& referrals) {
  // Accounts, calls and announcements can be listed from the agent. Sockets, subscriptions and
  // referrals are looked up by the handles the caller collected; a handle whose record has gone
  // yields null and is skipped, so the lists may hold stale or repeated entries.
  std::optional<util::Instant> out;
  auto take = [&](std::optional<util::Instant> at) {
    if (at && (!out || *at < *out)) out = at;
  };
  for (AccountId id : agent.account_handles()) {
    if (const Registration* registration = agent.registration(id)) take(registration->deadline());
    if (auto entry = agent.keepalive().schedule.find(id); entry != agent.keepalive().schedule.end()) {
      take(entry->second.next);
    }
    // A location's deadline counts only while no locator is set.
    if (const AccountLocation* location = agent.location(id); location && !location->locator) take(location->deadline);
  }
  // The deadline is worked out from the arrival, so an arrival at 80000 ms gives 100000 ms.
  for (const Announcement& announcement : agent.announcements()) {
    take(announcement.arrival.saturating_add(UserAgent::kAnnouncementWait));
  }
  for (TransportId socket : sockets) {
    if (const WebSocketConnection* connection = agent.websocket(socket)) take(connection->deadline());
  }
  for (CallId id : agent.call_handles()) {
    const Call* held = agent.call(id);
    // The deadline is read only while the timer is on, since a timer that is off has none to
    // honour. The retry of a session change is separate and counts either way.
    if (held->session_timer.on()) take(held->session_timer.deadline);
    take(held->session_change.retry_at);
  }
  for (CallId handle : referrals) {
    if (const Referral* referral = agent.referral(handle); referral && referral->refer_to) take(referral->lapse_at);
  }
  for (SubscriptionId id : subscriptions) {
    if (const Subscription* subscription = agent.subscription(id)) {
      take(subscription->expires_at);
      take(subscription->timer_at);
    }
  }
  take(agent.oversize_deadline());
  // The endpoint's own timers are part of the minimum, because the agent's tick drives them too.
  take(agent.endpoint().poll_timeout());
  return out;
}

// Ten seeds of 400 random steps compare the agent's wake-up with the brute-force minimum after
// every step, not only after ticks. A change that forgets to update the schedule therefore fails
// at the step that made it, and the trace names the seed.
TEST(AgentTick, NextWakeupIsTheTrueMinimumOverRandomSchedules) {
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    // Returns 0 to n - 1. With n = 0 the bound would wrap around, which is why the cases below
    // test their lists for emptiness first.
    auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random); };
    UserAgent agent = make_agent(static_cast<uint8_t>(seed));
    agent.set_referrals(true);
    std::vector<AccountId> accounts;
    std::vector<TransportId> sockets;
    std::vector<CallId> calls;
    std::vector<SubscriptionId> subscriptions;
    std::vector<CallId> referrals;
    uint32_t refers = 0;
    uint64_t now_ms = 0;
    for (int step = 0; step < 400; ++step) {
      util::Instant now = at_ms(now_ms);
      // Cases 0 to 11 change something at the current instant, while 12, 13 and 14 share the
      // default and move time on, so about one step in five is a tick.
      switch (pick(15)) {
        case 0: accounts.push_back(agent.add_account(account_to())); break;
        // Handles of removed accounts stay in the list, so the calls below also meet accounts that
        // no longer exist.
        case 1:
          if (!accounts.empty()) agent.schedule_register_retry(accounts[pick(accounts.size())], {}, {}, {}, now);
          break;
        case 2:
          if (!accounts.empty()) {
            agent.schedule_keepalive(accounts[pick(accounts.size())], Duration::from_millis(1000 + pick(120000)), now);
          }
          break;
        case 3: agent.add_announcement(0, nullptr, now); break;
        case 4: {
          // Only the handles 100 to 119 are drawn, so over 400 steps the same ones come up again.
          // A deadline may also equal the current instant.
          TransportId socket = 100 + pick(20);
          auto state = static_cast<WebSocketState>(pick(3));
          std::optional<util::Instant> pong;
          if (pick(2)) pong = now.saturating_add(Duration::from_millis(pick(20000)));
          agent.add_websocket(socket, connection(state, now.saturating_add(Duration::from_millis(pick(60000))), pong));
          sockets.push_back(socket);
          break;
        }
        case 5:
          if (!accounts.empty()) agent.remove_account(accounts[pick(accounts.size())]);
          break;
        case 6: {
          AccountId id = agent.add_account(account_to().with_server_uri(uri("sip:example.com:5060"), false));
          accounts.push_back(id);
          agent.locate_server(id, now);
          // Half of the lookups stay unanswered and half fail, so both kinds of location deadline
          // take part.
          if (pick(2)) {
            (void)agent.looked_up(id, endpoint::Query{std::make_shared<const std::string>("example.com"),
                                                      endpoint::DnsRecordType::A},
                                  endpoint::DnsAnswer::failed(), now);
          }
          break;
        }
        case 7:
          if (!accounts.empty()) (void)agent.register_account(accounts[pick(accounts.size())], now);
          break;
        case 8: {
          // An answered call, half of them with a session timer either end refreshes.
          CallId id = answered_call(agent, now);
          calls.push_back(id);
          // The interval runs from 90 to 689 s. Either end may refresh, which gives the timer
          // different deadlines for the same interval.
          if (pick(2)) {
            agent.find_call(id)->session_timer.arm(Duration::from_secs(90 + pick(600)),
                                                   pick(2) ? Refresher::ThisEnd : Refresher::FarEnd, now);
            agent.sync_call_deadlines(id);
          }
          break;
        }
        case 9:
          if (!calls.empty()) agent.hangup(calls[pick(calls.size())], now);
          break;
        case 10: {
          if (accounts.empty()) break;
          auto id = agent.subscribe(accounts[pick(accounts.size())],
                                    SubscribeRequest::create(uri("sip:bob@example.com"), "dialog"), now);
          if (!id) break;
          subscriptions.push_back(*id);
          auto sent = drain_sent(agent);
          // The queue was empty when the step began, so the last message is the SUBSCRIBE just
          // sent. Leaving half of them unanswered keeps the endpoint's transaction timers in play
          // as well.
          if (pick(2) && !sent.empty()) {
            std::string storage;
            (void)agent.pump_input(answer_input(sent.back(), 200, storage), now);
          }
          break;
        }
        case 11:
          from_bob(agent, referral_from_bob(++refers), now);
          break;
        default:
          // Time moves by 0 to 39999 ms and never backwards. A draw of 0 ticks again at the same
          // instant, which must be harmless to the schedule.
          now_ms += pick(40000);
          agent.tick(at_ms(now_ms));
          break;
      }
      // A referral's handle is known only from its event, so the events must be read before the
      // comparison or the brute force would miss its deadline.
      for (const auto& requested : events_of<agent_events::ReferralRequested>(drain_events(agent))) {
        referrals.push_back(requested.referral);
      }
      // The queue must be empty for the next step, since answered_call takes its first message as
      // the INVITE.
      drain_sent(agent);
      ASSERT_EQ(agent.next_wakeup(), brute_force_wakeup(agent, sockets, subscriptions, referrals)) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace tavrin::ua

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;

TEST(AgentOversize, WaitingRegisterFailsWith513AfterTenSeconds) {
  UserAgent agent = make_agent();
  // Before a request has been refused there are no sizes to report, so the sentence comes without
  // numbers.
  EXPECT_EQ(agent.oversize_reason(),
            "request is over the datagram limit of RFC 3261 section 18.1.1, and no stream transport carried it");
  EXPECT_FALSE(agent.has_requests_in_flight());
  // A REGISTER too large for a datagram: the endpoint asks for a stream.
  AccountId id = agent.add_account(account_to().with_headers(sip::HeaderKind::other("X-Big"), std::string(3000, 'x')));
  auto refused = agent.register_account(id, at_ms(0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence, "cannot send it: too large for a datagram and no stream transport is open");
  agent.tick(at_ms(1));
  auto wanted = events_of<agent_events::TransportWanted>(drain_events(agent));
  ASSERT_EQ(wanted.size(), 1u);
  // The header value alone has 3000 bytes, so the whole request must be larger. The sentence
  // checked next is put together from the sizes in this event.
  EXPECT_GT(wanted[0].request_bytes, 3000u);
  EXPECT_EQ(agent.oversize_reason(),
            "request of " + std::to_string(wanted[0].request_bytes) + " bytes is over the " +
                std::to_string(wanted[0].limit_bytes) +
                "-byte datagram limit of RFC 3261 section 18.1.1, and no stream transport carried it");
  // A REGISTER held for a stream transport arms the 10 s deadline at the end
  // of the event loop; the tick at the deadline fails it with 513.
  agent.set_register_waiting(id, transaction::TransactionId{});
  EXPECT_TRUE(agent.has_requests_in_flight());
  // The wait counts from this tick at 2 ms, not from the refusal at 0 ms, so it ends at 10002 ms.
  // The tick at 10001 ms must still report nothing.
  agent.tick(at_ms(2));
  EXPECT_EQ(agent.oversize_deadline(), at_ms(10002));
  EXPECT_EQ(agent.next_wakeup(), at_ms(10002));
  agent.tick(at_ms(10001));
  EXPECT_TRUE(drain_events(agent).empty());
  agent.tick(at_ms(10002));
  auto failed = events_of<agent_events::RegistrationFailed>(drain_events(agent));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, RegistrationFailure::Unreachable);
  EXPECT_EQ(failed[0].status, sip::StatusCode{513});
  // No retry is offered, and the oversize deadline is cleared along with the waiting request, so
  // the failure is reported once.
  EXPECT_FALSE(failed[0].retry_in);
  EXPECT_FALSE(agent.has_requests_in_flight());
  EXPECT_FALSE(agent.oversize_deadline());
  EXPECT_EQ(agent.registration_state(id), 7);
}

}  // namespace
}  // namespace tavrin::ua
