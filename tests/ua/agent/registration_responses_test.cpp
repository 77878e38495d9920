// What the agent makes of its REGISTER's answers against a scripted
// registrar: a challenge answered with a digest of the account's password,
// the binding granted and refreshed, Min-Expires, the refusals and the retry
// backoff, what a 2xx teaches, de-registration, and flow failures.
#include <gtest/gtest.h>

#include "core/auth/credentials.hpp"
#include "registrar_script.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;
using util::Duration;

// The challenge offers no qop, so the expected response is the older digest form that
// digest_without_qop computes, without a cnonce or nonce count. The view covers a string literal,
// which ends in a null; the table of refusals relies on that when it passes kChallenge.data() as a
// C string.
constexpr std::string_view kChallenge = "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", algorithm=MD5\r\n";

// The account for tests that get as far as a digest. One from plain account_to() has no password,
// and a 401 ends its registration with BadCredentials.
Account with_password() { return account_to().with_credentials(auth::Credentials::create("alice", "secret")); }

// Sends the REGISTER and hands back the one datagram it produced.
Sent register_now(UserAgent& agent, AccountId id, util::Instant now) {
  // The outgoing queue is emptied here, so a datagram left over from an earlier step would break
  // the count of one. The checks are EXPECT because ASSERT returns without a value and does not
  // compile in a function that returns one; if nothing was sent, the caller gets an empty Sent
  // instead of a read past the end. Events stay queued for the caller.
  EXPECT_TRUE(agent.register_account(id, now));
  auto sent = drain_sent(agent);
  EXPECT_EQ(sent.size(), 1u);
  return sent.empty() ? Sent{} : sent[0];
}

// Answers `request` and hands back what the agent sent in reply.
std::vector<Sent> answer(UserAgent& agent, const Sent& request, uint16_t status, std::string_view fields,
                         util::Instant now) {
  // The buffer given to registrar_answer is a local here so that it lives until pump_input has
  // returned. No tick runs in between, so with the queue drained beforehand a non-empty result
  // means the agent reacted to the answer at once.
  std::string storage;
  EXPECT_TRUE(agent.pump_input(registrar_answer(request, status, fields, storage), now));
  return drain_sent(agent);
}

// Follows one binding through state 1 (REGISTER in flight), 2 (bound) and 3 (refresh in flight).
// The three REGISTERs share one Call-ID and count CSeq 1, 2, 3, which lets a registrar tell a
// newer request from a late one.
TEST(AgentRegistration, ChallengeAnsweredThenGrantedThenRefreshed) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(with_password());
  Sent first = register_now(agent, id, at_ms(1000));
  // Throws away the Registering event, so that the empty queue checked after the 401 speaks for
  // the challenge alone.
  drain_events(agent);

  auto resent = answer(agent, first, 401, kChallenge, at_ms(1100));
  ASSERT_EQ(resent.size(), 1u) << "the challenge is answered at once";
  auto message = resent[0].message();
  EXPECT_EQ(message.cseq()->number, 2u);
  EXPECT_EQ(*message.call_id(), *first.message().call_id());
  EXPECT_EQ(authorization_param(resent[0], "username"), "alice");
  EXPECT_EQ(authorization_param(resent[0], "realm"), "example.com");
  // The expected hash is worked out from the account's user and password, the challenge's realm
  // and nonce, the method and the Request-URI. A change to any of these inputs gives another hash.
  EXPECT_EQ(authorization_param(resent[0], "response"),
            digest_without_qop("alice", "example.com", "secret", "n1", "REGISTER", "sip:example.com"));
  EXPECT_TRUE(drain_events(agent).empty()) << "a challenge answered raises nothing";
  EXPECT_EQ(agent.registration_state(id), 1);
  ASSERT_EQ(agent.account(id)->learned_realms.size(), 1u);
  EXPECT_EQ(*agent.account(id)->learned_realms[0], "example.com") << "learned from its own REGISTER";

  EXPECT_TRUE(answer(agent, resent[0], 200, "Contact: <sip:alice@192.0.2.10:5060>;expires=600\r\n", at_ms(1200))
                  .empty());
  auto registered = events_of<agent_events::Registered>(drain_events(agent));
  ASSERT_EQ(registered.size(), 1u);
  // The REGISTER asked for 3600 seconds and 600 were granted, so the agent has to go by the
  // answer. The refresh is set at 85% of the grant: 600 x 0.85 = 510.
  EXPECT_EQ(registered[0].expires, Duration::from_secs(600)) << "the Contact's expires parameter wins";
  EXPECT_EQ(registered[0].refresh_in, Duration::from_secs(510));
  ASSERT_TRUE(registered[0].info);
  EXPECT_EQ(agent.registration_state(id), 2);
  // Both times count from the arrival of the 200 at 1200 ms, not from the request: 1200 + 600000 =
  // 601200 for the expiry, 1200 + 510000 = 511200 for the refresh. next_wakeup may name an earlier
  // moment for some other timer, but a later one would make the refresh late.
  EXPECT_EQ(agent.registration(id)->binding_expires_at, at_ms(601200));
  ASSERT_TRUE(agent.next_wakeup());
  EXPECT_LE(*agent.next_wakeup(), at_ms(511200));

  // The refresh goes out when it is due, with the next CSeq and the same Call-ID.
  agent.tick(at_ms(511199));
  // One millisecond early. The loop rules out a REGISTER and lets other datagrams pass.
  for (const Sent& sent : drain_sent(agent)) EXPECT_FALSE(sent.text().starts_with("REGISTER")) << "not yet";
  agent.tick(at_ms(511200));
  auto refresh = drain_sent(agent);
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0].message().cseq()->number, 3u);
  EXPECT_EQ(*refresh[0].message().call_id(), *first.message().call_id());
  EXPECT_EQ(agent.registration_state(id), 3);
  EXPECT_EQ(events_of<agent_events::Refreshing>(drain_events(agent)).size(), 1u);
  // The new grant replaces the old one and the 85% applies again: 3600 x 0.85 = 3060.
  answer(agent, refresh[0], 200, "Expires: 3600\r\n", at_ms(511300));
  registered = events_of<agent_events::Registered>(drain_events(agent));
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].expires, Duration::from_secs(3600)) << "no expires parameter: the Expires field";
  EXPECT_EQ(registered[0].refresh_in, Duration::from_secs(3060));
}

// The first 423 is answered at once with its Min-Expires as the new interval. The second ends the
// attempt, so a registrar that raises its minimum each time cannot keep the agent in a loop.
TEST(AgentRegistration, IntervalTooBriefRetriedOnceWithMinExpires) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(account_to());
  Sent first = register_now(agent, id, at_ms(0));
  auto again = answer(agent, first, 423, "Min-Expires: 7200\r\n", at_ms(10));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].message().header(sip::HeaderKind::Expires), "7200");
  EXPECT_EQ(again[0].message().cseq()->number, 2u);
  EXPECT_TRUE(answer(agent, again[0], 423, "Min-Expires: 9000\r\n", at_ms(20)).empty()) << "only once";
  auto failed = events_of<agent_events::RegistrationFailed>(drain_events(agent));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, RegistrationFailure::Rejected);
  EXPECT_EQ(failed[0].status->value, 423);
  // An empty retry_in goes with state 7, the failure the agent leaves alone. A failure with a
  // retry time puts the account in state 5 instead.
  EXPECT_FALSE(failed[0].retry_in);
  EXPECT_EQ(agent.registration_state(id), 7);
  agent.tick(at_ms(1000000));
  EXPECT_TRUE(drain_sent(agent).empty() || !drain_sent(agent)[0].text().starts_with("REGISTER"))
      << "a failed registration is not retried";
}

// Each row answers a first REGISTER once and lists what must come of it. The first backoff step is
// 60 seconds with the wait taken from its upper half, hence 30 to 60. A Retry-After of 600 exceeds
// that and is used as it stands; one of 5 lies below it and leaves the backoff in force.
TEST(AgentRegistration, RefusalsAndRetries) {
  const struct {
    const char* name;
    uint16_t status;
    const char* fields;
    // False leaves the account without a password, so that the 401 cannot be answered with a
    // digest.
    bool credentials;
    RegistrationFailure reason;
    // The status expected in the event. The loop dereferences it without a check, so each row has
    // to give one.
    std::optional<uint16_t> reported;
    uint8_t state;
    // Empty for a final failure, otherwise the bounds for retry_in. Equal bounds, as in 600 to
    // 600, demand the exact figure with no random spread.
    std::optional<std::pair<uint64_t, uint64_t>> retry;  // seconds, inclusive
  } cases[] = {
      {"forbidden", 403, "", true, RegistrationFailure::Rejected, 403, 7, std::nullopt},
      {"not found", 404, "", true, RegistrationFailure::Rejected, 404, 7, std::nullopt},
      {"request timeout answer", 408, "", true, RegistrationFailure::Rejected, 408, 7, std::nullopt},
      {"global", 603, "", true, RegistrationFailure::Rejected, 603, 7, std::nullopt},
      {"redirect", 302, "Contact: <sip:other.example.com>\r\n", true, RegistrationFailure::Redirected, 302, 7,
       std::nullopt},
      {"granted zero", 200, "Expires: 0\r\n", true, RegistrationFailure::Rejected, 200, 7, std::nullopt},
      {"challenge without a password", 401, kChallenge.data(), false, RegistrationFailure::BadCredentials, 401, 7,
       std::nullopt},
      {"423 without Min-Expires", 423, "", true, RegistrationFailure::Rejected, 423, 7, std::nullopt},
      {"server error", 500, "", true, RegistrationFailure::Unreachable, 500, 5, std::pair<uint64_t, uint64_t>{30, 60}},
      {"unavailable with Retry-After", 503, "Retry-After: 600 (maintenance)\r\n", true,
       RegistrationFailure::Unreachable, 503, 5, std::pair<uint64_t, uint64_t>{600, 600}},
      {"Retry-After below the backoff", 503, "Retry-After: 5\r\n", true, RegistrationFailure::Unreachable, 503, 5,
       std::pair<uint64_t, uint64_t>{30, 60}},
  };
  // A new agent for each row starts with no failures counted, so a retry row sees the first
  // backoff step whatever rows come before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    AccountId id = agent.add_account(c.credentials ? with_password() : account_to());
    Sent first = register_now(agent, id, at_ms(0));
    drain_events(agent);
    EXPECT_TRUE(answer(agent, first, c.status, c.fields, at_ms(50)).empty());
    auto failed = events_of<agent_events::RegistrationFailed>(drain_events(agent));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].reason, c.reason);
    ASSERT_TRUE(failed[0].status);
    EXPECT_EQ(failed[0].status->value, *c.reported);
    EXPECT_TRUE(failed[0].response);
    EXPECT_EQ(agent.registration_state(id), c.state);
    // This is an ASSERT because the lines below dereference retry_in, which is valid only if it is
    // present whenever the row expects it.
    ASSERT_EQ(failed[0].retry_in.has_value(), c.retry.has_value());
    if (c.retry) {
      EXPECT_GE(*failed[0].retry_in, Duration::from_secs(c.retry->first));
      EXPECT_LE(*failed[0].retry_in, Duration::from_secs(c.retry->second));
      // The retry goes out when it is due.
      util::Instant due = at_ms(50).saturating_add(*failed[0].retry_in);
      // The wait has a random part, so the due time is taken from the event and counted from the
      // answer at 50 ms.
      agent.tick(due);
      auto sent = drain_sent(agent);
      ASSERT_FALSE(sent.empty());
      EXPECT_TRUE(sent.back().text().starts_with("REGISTER "));
    }
  }
}

// Answers one REGISTER after another with a 500 and follows the waits. The ceiling doubles from 60
// seconds; after 960 it would be 1920, which is cut to 1800 and stays there. Each wait lies
// between half the ceiling and the whole of it, such as 120 to 240 seconds in the third round.
TEST(AgentRegistration, BackoffDoublesToThirtyMinutes) {
  UserAgent agent = make_agent(5);
  AccountId id = agent.add_account(account_to());
  Sent request = register_now(agent, id, at_ms(0));
  util::Instant now = at_ms(0);
  for (uint64_t wait : {60, 120, 240, 480, 960, 1800, 1800}) {
    SCOPED_TRACE(wait);
    answer(agent, request, 500, "", now);
    auto failed = events_of<agent_events::RegistrationFailed>(drain_events(agent));
    ASSERT_EQ(failed.size(), 1u);
    ASSERT_TRUE(failed[0].retry_in);
    EXPECT_GE(*failed[0].retry_in, Duration::from_secs(wait / 2));
    EXPECT_LE(*failed[0].retry_in, Duration::from_secs(wait));
    // The clock moves on by the wait the agent reported, not by the ceiling, so the tick falls on
    // the very moment the retry is due.
    now = now.saturating_add(*failed[0].retry_in);
    agent.tick(now);
    auto sent = drain_sent(agent);
    std::erase_if(sent, [](const Sent& s) { return !s.text().starts_with("REGISTER "); });
    ASSERT_EQ(sent.size(), 1u);
    // Each retry is a request of its own, and the next 500 has to answer that one, not the first
    // REGISTER again.
    request = sent[0];
  }
  // A bare 200, with neither Contact nor Expires, still counts as a grant.
  answer(agent, request, 200, "", now);
  EXPECT_EQ(agent.registration(id)->failures, 0u) << "a granted binding resets the count";
}

TEST(AgentRegistration, WhatAGrantedBindingTeaches) {
  UserAgent agent = make_agent();
  const std::string instance = "urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6";
  AccountId id = agent.add_account(
      account_to()
          .with_instance_id("<" + instance + ">")
          .with_push(PushBinding{"apns", util::SecretBuffer(std::string_view("tok")), std::nullopt, false}));
  Sent request = register_now(agent, id, at_ms(0));
  // The Contact names the account's own instance with the letters of the uuid in capitals, which
  // is what puts the comparison to the test. The expires=300 stands outside the angle brackets, as
  // a parameter of the field and not of the URI.
  std::string fields =
      "Contact: <sip:alice@192.0.2.10:5060;pn-provider=apns>;expires=300;+sip.instance=\"<urn:uuid:F81D4FAE-7DEC-"
      "11D0-A765-00A0C91E6BF6>\";pub-gruu=\"sip:alice@example.com;gr=urn:uuid:f81d\";temp-gruu=\"sip:tgruu.7hs==@"
      "example.com;gr\"\r\n"
      "Service-Route: <sip:edge1.example.com;lr>, <sip:core.example.com;lr;transport=tcp>\r\n"
      "P-Associated-URI: <sip:alice@example.com>, <tel:+15551234567>\r\n"
      "Feature-Caps: *;+sip.pns=\"apns\";+sip.pnsreg=\"120\"\r\n";
  answer(agent, request, 200, fields, at_ms(100));
  auto registered = events_of<agent_events::Registered>(drain_events(agent));
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].expires, Duration::from_secs(300));
  // Without the echo the refresh would come at 85% of 300, which is 255 seconds. The 120 from
  // +sip.pnsreg calls for an earlier one, and the earlier one is used.
  EXPECT_EQ(registered[0].refresh_in, Duration::from_secs(180)) << "300 - 120: the push echo's lead";
  // This refers into the record held by the event in `registered`, so that vector has to stay as
  // it is while `info` is in use.
  const RegistrarInfo& info = *registered[0].info;
  // The entries keep their order, their brackets and their parameters, such as transport=tcp, just
  // as they were received.
  EXPECT_EQ(info.service_route,
            (std::vector<std::string>{"<sip:edge1.example.com;lr>", "<sip:core.example.com;lr;transport=tcp>"}));
  ASSERT_EQ(info.associated.size(), 2u);
  EXPECT_EQ(info.associated[1].text(), "tel:+15551234567");
  ASSERT_TRUE(info.public_gruu && info.temporary_gruu) << "the uuid compares without letter case";
  EXPECT_EQ(info.public_gruu->text(), "sip:alice@example.com;gr=urn:uuid:f81d");
  auto echo = agent.push_echo(id);
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->accepted);
  EXPECT_EQ(echo->refresh_lead, Duration::from_secs(120));

  // The binding is live for requests over the account's own flow to its server only.
  EXPECT_TRUE(agent.live_binding(id, std::nullopt, at_ms(1000)));
  EXPECT_TRUE(agent.live_binding(id, UserAgent::RequestDestination{0, kRegistrar}, at_ms(1000)));
  // These two each change one half of the destination, first the transport and then the address,
  // and either is enough to lose the binding. The expiry checked after them is 100 + 300000 =
  // 300100 ms.
  EXPECT_FALSE(agent.live_binding(id, UserAgent::RequestDestination{1, kRegistrar}, at_ms(1000)));
  EXPECT_FALSE(agent.live_binding(id, UserAgent::RequestDestination{0, addr("192.0.2.9:5060")}, at_ms(1000)));
  EXPECT_FALSE(agent.live_binding(id, std::nullopt, at_ms(300100))) << "run out at its expiry instant";

  // A de-registration's 2xx: Unregistered, the registrar's teaching gone, the push echo kept.
  ASSERT_TRUE(agent.unregister_account(id, at_ms(2000)));
  auto removal = drain_sent(agent);
  ASSERT_EQ(removal.size(), 1u);
  // The Unregistered event comes with this answer and not with the sending of the removal.
  answer(agent, removal[0], 200, "", at_ms(2100));
  EXPECT_EQ(events_of<agent_events::Unregistered>(drain_events(agent)).size(), 1u);
  EXPECT_EQ(agent.registration_state(id), 6);
  EXPECT_FALSE(agent.registration(id)->info);
  EXPECT_TRUE(agent.push_echo(id));
}

// A 500 to the refresh of a binding whose 2xx carried a Service-Route and a
// P-Associated-URI: the registration forgets the route and keeps the
// associated URI, while the Registered event handed out before still holds
// both as they were reported.
TEST(AgentRegistration, AFailureForgetsTheRouteNotWhatWasReported) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(account_to());
  Sent request = register_now(agent, id, at_ms(0));
  answer(agent, request, 200,
         "Service-Route: <sip:edge1.example.com;lr>\r\n"
         "P-Associated-URI: <sip:alice@example.com>\r\n",
         at_ms(100));
  auto registered = events_of<agent_events::Registered>(drain_events(agent));
  ASSERT_EQ(registered.size(), 1u);
  // Keeps the shared record itself and not a copy. The checks at the end therefore pass only if
  // the agent put a new record in place for the failure; clearing the route in the old one would
  // show through this pointer.
  std::shared_ptr<const RegistrarInfo> reported = registered[0].info;
  ASSERT_TRUE(reported);

  // On a live binding register_account sends the refresh early, so the test need not tick to the
  // due time.
  Sent refresh = register_now(agent, id, at_ms(1000));
  answer(agent, refresh, 500, "", at_ms(1100));
  EXPECT_EQ(events_of<agent_events::RegistrationFailed>(drain_events(agent)).size(), 1u);
  const Registration* registration = agent.registration(id);
  // After a failed refresh the record is still there with its route emptied, whereas a
  // de-registration drops the whole record.
  ASSERT_TRUE(registration != nullptr && registration->info);
  EXPECT_TRUE(registration->info->service_route.empty());
  ASSERT_EQ(registration->info->associated.size(), 1u);
  EXPECT_EQ(registration->info->associated[0].text(), "sip:alice@example.com");
  EXPECT_EQ(reported->service_route, (std::vector<std::string>{"<sip:edge1.example.com;lr>"}));
  EXPECT_EQ(reported->associated.size(), 1u);
}

// One bad entry costs its whole set, not just itself: the first row has a usable route in front
// and still ends with none. Nine routes likewise give none rather than the first eight, while
// eight spread over two field lines are added up and kept.
TEST(AgentRegistration, UnsafeRegistrarSetsAreDroppedWhole) {
  const struct {
    const char* name;
    const char* fields;
    size_t routes;
    size_t associated;
  } cases[] = {
      {"route without lr", "Service-Route: <sip:a.example.com;lr>, <sip:b.example.com>\r\n", 0, 0},
      {"route with headers", "Service-Route: <sip:a.example.com;lr?X=1>\r\n", 0, 0},
      {"bare route", "Service-Route: sip:a.example.com;lr\r\n", 0, 0},
      {"nine routes",
       "Service-Route: <sip:1.example;lr>, <sip:2.example;lr>, <sip:3.example;lr>, <sip:4.example;lr>, "
       "<sip:5.example;lr>, <sip:6.example;lr>, <sip:7.example;lr>, <sip:8.example;lr>, <sip:9.example;lr>\r\n",
       0, 0},
      {"eight routes",
       "Service-Route: <sip:1.example;lr>, <sip:2.example;lr>, <sip:3.example;lr>, <sip:4.example;lr>\r\n"
       "Service-Route: <sip:5.example;lr>, <sip:6.example;lr>, <sip:7.example;lr>, <sip:8.example;lr>\r\n",
       8, 0},
      {"associated not in brackets", "P-Associated-URI: <sip:a@example.com>, sip:b@example.com\r\n", 0, 0},
      {"associated mailto", "P-Associated-URI: <mailto:a@example.com>\r\n", 0, 0},
      {"associated empty", "P-Associated-URI: \r\n", 0, 0},
      {"associated fine", "P-Associated-URI: <sip:a@example.com>,<sips:b@example.com>\r\n", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserAgent agent = make_agent();
    AccountId id = agent.add_account(account_to());
    Sent request = register_now(agent, id, at_ms(0));
    answer(agent, request, 200, c.fields, at_ms(100));
    auto registered = events_of<agent_events::Registered>(drain_events(agent));
    ASSERT_EQ(registered.size(), 1u) << "an unsafe set never fails the registration";
    // A grant comes with an info record even when nothing in the answer was accepted, so the zero
    // counts can be read through it.
    EXPECT_EQ(registered[0].info->service_route.size(), c.routes);
    EXPECT_EQ(registered[0].info->associated.size(), c.associated);
  }
}

TEST(AgentRegistration, FlowFailureRetriesOnlyRegisteredAccountsOnIt) {
  UserAgent agent = make_agent();
  AccountId registered = agent.add_account(account_to());
  // This account shares the registrar and transport 0 with the first, so the failure concerns the
  // flow of both and only their states tell them apart.
  AccountId registering = agent.add_account(account_to(kRegistrar, "sip:bob@192.0.2.10:5060"));
  Sent first = register_now(agent, registered, at_ms(0));
  answer(agent, first, 200, "", at_ms(10));
  register_now(agent, registering, at_ms(20));
  drain_events(agent);
  // The event is placed in the endpoint's queue by hand; the registrations change when
  // run_endpoint_events takes it out.
  agent.endpoint().push_event(endpoint::events::FlowFailed{0});
  agent.run_endpoint_events(at_ms(30));
  // Draining empties the queue, so the events are kept here to be searched for two kinds.
  auto events = drain_events(agent);
  auto failed = events_of<agent_events::RegistrationFailed>(events);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].account, registered);
  EXPECT_EQ(failed[0].reason, RegistrationFailure::Unreachable);
  // No answer lies behind this failure, so there is no status to report. The account whose
  // REGISTER is still in flight stays in state 1 and raises no failure.
  EXPECT_FALSE(failed[0].status);
  EXPECT_EQ(agent.registration_state(registered), 5);
  EXPECT_EQ(agent.registration_state(registering), 1);
  EXPECT_EQ(events_of<agent_events::FlowFailed>(events).size(), 1u) << "the flow failure still reaches the engine";
}

// time_to_ready is the span from cold_start to the first binding after it, here 2200 - 1000 = 1200
// ms. It has no value before a cold start, before that binding, or once a new cold start begins.
TEST(AgentRegistration, TimeToReadyAndRefreshNow) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(account_to());
  EXPECT_FALSE(agent.time_to_ready(id));
  agent.cold_start(at_ms(1000));
  Sent first = register_now(agent, id, at_ms(1000));
  EXPECT_FALSE(agent.time_to_ready(id)) << "no binding yet";
  // Unlike register_account, which sends again while a REGISTER is in flight, refresh_binding
  // reports success and sends nothing.
  EXPECT_TRUE(agent.refresh_binding(id, at_ms(1100))) << "in flight: nothing to do";
  EXPECT_TRUE(drain_sent(agent).empty());
  answer(agent, first, 200, "", at_ms(2200));
  EXPECT_EQ(agent.time_to_ready(id), Duration::from_millis(1200));
  EXPECT_FALSE(agent.push_echo(id)) << "no push parameters: no echo";
  ASSERT_TRUE(agent.refresh_binding(id, at_ms(3000)));
  auto refresh = drain_sent(agent);
  ASSERT_EQ(refresh.size(), 1u);
  answer(agent, refresh[0], 200, "", at_ms(3500));
  EXPECT_EQ(agent.time_to_ready(id), Duration::from_millis(1200)) << "a later binding leaves it";
  agent.cold_start(at_ms(4000));
  EXPECT_FALSE(agent.time_to_ready(id));
  EXPECT_EQ(agent.refresh_binding(77, at_ms(1)).error().sentence, "no such account");
}

}  // namespace
}  // namespace tavrin::ua

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;

// An account with padding that leaves its first REGISTER just under the
// datagram limit, so that only the resend with Authorization is too large.
AccountId padded_account(UserAgent& agent) {
  // A throwaway account measures the REGISTER without padding. Removing it does not stop the
  // transaction it began, so its REGISTER can still show up among later datagrams.
  AccountId sizing = agent.add_account(account_to());
  EXPECT_TRUE(agent.register_account(sizing, at_ms(0)));
  size_t base = drain_sent(agent).at(0).text().size();
  agent.remove_account(sizing);
  // The field name, colon, space and line end take 9 bytes, so the padding brings the REGISTER to
  // 1290 bytes, 10 short of the 1300 limit. An Authorization field is far longer than 10 bytes.
  // The measured size must not exceed 1281, because the unsigned subtraction would wrap.
  std::string padding(1290 - base - std::string_view("X-Pad: \r\n").size(), 'p');
  return agent.add_account(with_password().with_headers(sip::HeaderKind::other("X-Pad"), padding));
}

TEST(AgentRegistration, ACredentialedResendTooLargeWaitsForAStream) {
  UserAgent agent = make_agent();
  AccountId id = padded_account(agent);
  Sent first = register_now(agent, id, at_ms(10));
  EXPECT_LE(first.text().size(), 1300u);
  drain_events(agent);
  EXPECT_TRUE(answer(agent, first, 401, kChallenge, at_ms(20)).empty()) << "too large for a datagram";
  auto events = drain_events(agent);
  ASSERT_EQ(events_of<agent_events::TransportWanted>(events).size(), 1u);
  EXPECT_TRUE(events_of<agent_events::RegistrationFailed>(events).empty()) << "it waits";
  EXPECT_TRUE(agent.registration(id)->waiting_for_stream);

  // Binding a TCP transport to the registrar's address sends the held REGISTER from within
  // pump_input, with no tick needed. On a stream its size of more than 1300 bytes is no obstacle.
  ASSERT_TRUE(agent.pump_input(endpoint::input::Bound{kLocal, kRegistrar, 4, sip::TransportProtocol::Tcp}, at_ms(30)));
  auto resent = drain_sent(agent);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].transmit.transport, 4u);
  EXPECT_GT(resent[0].text().size(), 1300u);
  EXPECT_FALSE(authorization_param(resent[0], "response").empty());
  EXPECT_FALSE(agent.registration(id)->waiting_for_stream);
  // The wait used up no sequence number: the resend is still the one right after the first
  // REGISTER.
  EXPECT_EQ(resent[0].message().cseq()->number, 2u);
}

// The same wait when the stream never comes: with large datagrams allowed to
// destinations whose stream never came, the oversize deadline sends the
// waiting REGISTER as a datagram instead of failing it; without, it fails 513.
TEST(AgentRegistration, AWaitingRegisterGoesAsADatagramOnceTheDestinationIsSettled) {
  for (bool settle : {true, false}) {
    SCOPED_TRACE(settle ? "large datagrams allowed" : "no large datagrams");
    endpoint::EndpointConfig config;
    // Raises the allowance for datagrams to a destination without a stream to 4000 bytes, well
    // above the padded REGISTER. The other round keeps the default configuration.
    if (settle) config.datagram_without_stream_bytes = 4000;
    UserAgent agent = make_agent(1, config);
    AccountId id = padded_account(agent);
    Sent first = register_now(agent, id, at_ms(10));
    drain_events(agent);
    EXPECT_TRUE(answer(agent, first, 401, kChallenge, at_ms(20)).empty());
    ASSERT_TRUE(agent.registration(id)->waiting_for_stream);
    // The wait began with the 401 at 20 ms and lasts 10 seconds: 20 + 10000 = 10020.
    ASSERT_EQ(agent.oversize_deadline(), at_ms(10020));
    drain_events(agent);

    agent.tick(at_ms(10020));
    // (The sizing account's REGISTER still retransmits: only the padded one counts.)
    std::vector<Sent> sent;
    for (Sent& out : drain_sent(agent)) {
      if (out.text().find("X-Pad") != std::string::npos) sent.push_back(std::move(out));
    }
    auto events = drain_events(agent);
    if (settle) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].transmit.transport, 0u);
      EXPECT_EQ(sent[0].transmit.protocol, sip::TransportProtocol::Udp);
      EXPECT_FALSE(authorization_param(sent[0], "response").empty());
      EXPECT_TRUE(events_of<agent_events::RegistrationFailed>(events).empty());
      EXPECT_FALSE(agent.registration(id)->waiting_for_stream);
      // The datagram is an ordinary REGISTER to the registrar, and its 200 completes the
      // registration as usual.
      answer(agent, sent[0], 200, "", at_ms(10100));
      EXPECT_EQ(agent.registration_state(id), 2);
    } else {
      EXPECT_TRUE(sent.empty());
      auto failed = events_of<agent_events::RegistrationFailed>(events);
      ASSERT_EQ(failed.size(), 1u);
      // Nothing was sent and nothing came in, so this 513 is the agent's own and not a registrar's
      // answer.
      EXPECT_EQ(failed[0].status, sip::StatusCode{513});
    }
  }
}

// A refresh asked for while the account's stream transport is missing, and
// given up on, is owed: binding that transport sends it.
TEST(AgentRegistration, AnOwedRefreshGoesWhenItsTransportIsBound) {
  UserAgent agent = make_agent();
  Account tcp = account_to();
  tcp.stream_protocol = sip::TransportProtocol::Tcp;
  // The account names transport 7 before anything is bound under that number, so its REGISTER has
  // nowhere to go yet.
  tcp.transport = 7;
  AccountId id = agent.add_account(std::move(tcp));
  ASSERT_TRUE(agent.refresh_binding(id, at_ms(0))) << "waits for the stream";
  drain_events(agent);
  // The wait lasts 10 seconds, and a call at the deadline itself already finds it over. The call
  // fails, but register_owed remembers that a REGISTER is still due.
  auto owed = agent.refresh_binding(id, at_ms(10000));
  ASSERT_FALSE(owed) << "the wait is over";
  EXPECT_TRUE(agent.registration(id)->register_owed);
  EXPECT_TRUE(drain_sent(agent).empty());

  // Another transport's binding leaves it owed.
  ASSERT_TRUE(agent.pump_input(endpoint::input::Bound{kLocal, addr("192.0.2.99:5060"), 8, sip::TransportProtocol::Tcp},
                               at_ms(10100)));
  EXPECT_TRUE(drain_sent(agent).empty());
  EXPECT_TRUE(agent.registration(id)->register_owed);

  ASSERT_TRUE(agent.pump_input(endpoint::input::Bound{kLocal, kRegistrar, 7, sip::TransportProtocol::Tcp},
                               at_ms(10200)));
  // The REGISTER leaves during pump_input, without a tick or another refresh_binding call, and
  // sending it settles the debt.
  auto sent = drain_sent(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].transmit.transport, 7u);
  EXPECT_TRUE(sent[0].message().request_method()->is(sip::Method::Register));
  EXPECT_FALSE(agent.registration(id)->register_owed);
  EXPECT_EQ(events_of<agent_events::Registering>(drain_events(agent)).size(), 1u);
}

}  // namespace
}  // namespace tavrin::ua
