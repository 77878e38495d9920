// Recovery ladders on virtual time: each network event's rungs with their
// waits (16 to 32 s with the default T1) and Lifecycle events, the give-up
// reasons, the waits cut short by look-up answers and rebinds, suspension
// counts, the end of a recovery by a registration that succeeds, and the
// path of each ladder when the registrar answers 200, 503 or nothing.
#include <gtest/gtest.h>

#include <set>

#include "agent_fixture.hpp"
#include "core/sip/sequence_values.hpp"

namespace tavrin::ua {
namespace {

using namespace tavrin::ua::test;
using util::Duration;
using R = RecoveryRung;
using L = LifecycleState;

// Drives a UserAgent through network events without a real clock or network: a test raises an
// event, drains what the agent queued, ticks it at a chosen instant and looks again. Two helpers
// share that loop. climb follows a ladder to its end without answering anything, while run also
// plays the registrar and goes on until a binding is back; rungs_of then reduces what run saw to a
// list to compare. Since a drain empties the queue, tests drain before an event they want to
// observe alone. The last tests use the same steps for keep-alives on datagram, stream and
// WebSocket flows.
std::vector<agent_events::Lifecycle> lifecycle(UserAgent& agent) {
  return events_of<agent_events::Lifecycle>(drain_events(agent));
}

// Ticks at each rung's deadline until the ladder has no deadline left;
// returns every Lifecycle event and the give-up, if any.
struct Climb {
  std::vector<agent_events::Lifecycle> steps;
  std::vector<agent_events::RecoveryGaveUp> gave_up;
};
Climb climb(UserAgent& agent) {
  Climb out;
  // The bound keeps a ladder that never empties from hanging the test. Ticks may also go to other
  // timers, such as a REGISTER's resends, so the passes outnumber the rungs.
  for (int guard = 0; guard < 20; ++guard) {
    // Draining comes before the deadline check, so the events of the last tick, the give-up among
    // them, are collected on the pass that then breaks.
    auto events = drain_events(agent);
    for (auto& e : events_of<agent_events::Lifecycle>(events)) out.steps.push_back(e);
    for (auto& e : events_of<agent_events::RecoveryGaveUp>(events)) out.gave_up.push_back(e);
    // next_wakeup also covers timers outside the ladder, such as a registration's retry. Without
    // the test for an empty ladder the loop would go on ticking after the recovery had ended.
    auto deadline = agent.recovery().ladder.empty() ? std::nullopt : agent.next_wakeup();
    if (!deadline) break;
    agent.tick(*deadline);
  }
  return out;
}

TEST(NetworkChanges, Classified) {
  auto v4 = util::IpAddress::parse("192.0.2.10");
  auto other = util::IpAddress::parse("192.0.2.11");
  struct Case {
    const char* name;
    NetworkChange from, to;
    NetworkEvent event;
  };
  // Each row changes a single field, so a wrong result points to one comparison. The last field
  // works by direction: going from 1 to 0 loses resolution, while going from 0 to 1 counts as a
  // changed link.
  const Case cases[] = {
      {"no link", {"wlan0", 1, v4, 1}, {"wlan0", 0, v4, 1}, NetworkEvent::InterfaceLost},
      {"another address", {"wlan0", 1, v4, 1}, {"wlan0", 1, other, 1}, NetworkEvent::Moved},
      {"an address lost", {"wlan0", 1, v4, 1}, {"wlan0", 1, std::nullopt, 1}, NetworkEvent::Moved},
      {"another interface", {"wlan0", 1, v4, 1}, {"eth0", 1, v4, 1}, NetworkEvent::Moved},
      {"the same, usable", {"wlan0", 1, v4, 1}, {"wlan0", 1, v4, 1}, NetworkEvent::Unchanged},
      {"another link kind", {"wlan0", 1, v4, 1}, {"wlan0", 2, v4, 1}, NetworkEvent::LinkChanged},
      {"usable again", {"wlan0", 1, v4, 0}, {"wlan0", 1, v4, 1}, NetworkEvent::LinkChanged},
      {"not usable", {"wlan0", 1, v4, 1}, {"wlan0", 1, v4, 0}, NetworkEvent::ResolutionLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_network_change(c.from, c.to), c.event);
  }
  EXPECT_EQ(NetworkChange{}.with_text("eth1").interface, "eth1");
}

TEST(AgentRecovery, ResumedWithNothingRegisteredGivesUpForWantOfATransport) {
  UserAgent agent = make_agent();
  agent.resumed(at_ms(1000));
  Climb seen = climb(agent);
  // This has to be an ASSERT, because the loop below indexes four steps and would read past the
  // end of a shorter list.
  ASSERT_EQ(seen.steps.size(), 4u);
  const R rungs[] = {R::Distrust, R::Reregister, R::WantTransport, R::Reregister};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen.steps[i].state, L::Recovering);
    EXPECT_EQ(seen.steps[i].rung, rungs[i]);
    // With no account, Distrust and Reregister have nothing to wait for and the next rung follows
    // in the same instant. WantTransport asks the application for something and gives it time to
    // answer.
    if (rungs[i] == R::WantTransport) {
      ASSERT_TRUE(seen.steps[i].next_in);
      EXPECT_GE(*seen.steps[i].next_in, Duration::from_secs(16));
      EXPECT_LE(*seen.steps[i].next_in, Duration::from_secs(32));
    } else {
      EXPECT_EQ(seen.steps[i].next_in, Duration::zero());
    }
  }
  ASSERT_EQ(seen.gave_up.size(), 1u);
  // The give-up names the last rung that ran, here the second Reregister, and no rung of its own.
  EXPECT_EQ(seen.gave_up[0].rung, R::Reregister);
  EXPECT_EQ(seen.gave_up[0].reason, RecoveryFailure::NoTransport);
  EXPECT_EQ(seen.gave_up[0].unverified, 0u);
  EXPECT_EQ(agent.recovery().state, L::GaveUp);
  EXPECT_FALSE(agent.next_wakeup()) << "nothing left to wake for";
}

TEST(AgentRecovery, ResumedWhileRegisteringReregistersAndASuccessEndsIt) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(account_to());
  ASSERT_TRUE(agent.register_account(id, at_ms(0)));
  // Both queues are emptied here so that the first REGISTER and its events are not counted among
  // those the resume causes.
  drain_sent(agent);
  drain_events(agent);
  agent.resumed(at_ms(1000));
  auto events = drain_events(agent);
  auto unverified = events_of<agent_events::Unverified>(events);
  ASSERT_EQ(unverified.size(), 1u);
  EXPECT_EQ(unverified[0].account, id);
  auto steps = events_of<agent_events::Lifecycle>(events);
  // Distrust and Reregister both run inside resumed. The ladder then stops, because this time a
  // REGISTER is on its way and its answer is worth waiting for.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].rung, R::Reregister);
  ASSERT_TRUE(steps[1].next_in);
  EXPECT_GE(*steps[1].next_in, Duration::from_secs(16)) << "a REGISTER went: a wait follows";
  EXPECT_EQ(events_of<agent_events::Registering>(events).size(), 1u);
  auto sent = drain_sent(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].text().starts_with("REGISTER "));
  // The number 1 is the state with a REGISTER under way. Elsewhere in these tests 2 follows a
  // granted binding, 4 follows a suspension and 5 is the retry backoff.
  EXPECT_EQ(agent.registration_state(id), 1);
  // The registrar grants the binding: the recovery ends.
  std::string storage;
  auto granted = answer_input(sent[0], 200, storage);
  // The search finds the line break that ends the last header field. Two characters further lies
  // just before the blank line, so the Contact becomes one more header field and not part of the
  // body.
  storage.insert(storage.find("\r\n\r\n") + 2, "Contact: <sip:alice@192.0.2.10:5060>;expires=600\r\n");
  // The insertion changes storage and may move its buffer, so bytes has to be set again before the
  // answer is pumped in.
  granted.bytes = storage;
  ASSERT_TRUE(agent.pump_input(granted, at_ms(1100)));
  steps = lifecycle(agent);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].state, L::Running);
  EXPECT_FALSE(steps[0].rung);
  EXPECT_EQ(agent.recovery().state, L::Running);
  EXPECT_TRUE(agent.recovery().ladder.empty());
  // Ending a recovery that has already ended must be harmless, as a registration can also succeed
  // while the agent is simply running.
  agent.recovery_registered();
  EXPECT_TRUE(lifecycle(agent).empty()) << "nothing to end";
}

TEST(AgentRecovery, ResolutionLostSkipsLiteralServersAndGivesUpUnresolved) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(account_to());
  ASSERT_TRUE(agent.register_account(id, at_ms(0)));
  drain_events(agent);
  agent.name_resolution_lost(at_ms(10));
  // No REGISTER is answered during this climb, so the ticks also carry the registration through
  // its resends to its time-out.
  Climb seen = climb(agent);
  ASSERT_EQ(seen.gave_up.size(), 1u);
  EXPECT_EQ(seen.gave_up[0].reason, RecoveryFailure::Unresolved);
  EXPECT_EQ(seen.gave_up[0].rung, R::Reregister);
  // Never answered during the climb, its REGISTER timed out into the retry
  // backoff: retrying, not unverified.
  EXPECT_EQ(agent.registration_state(id), 5) << "an IP-literal server is not distrusted here";
  EXPECT_EQ(agent.location(id), nullptr) << "nothing located";
  ASSERT_EQ(seen.steps.size(), 5u);
  EXPECT_EQ(seen.steps[0].state, L::ResolutionLost);
}

TEST(AgentRecovery, AnswersToTheAwaitedLookUpsRunTheNextRungAtOnce) {
  UserAgent agent = make_agent();
  // A host name in place of an address makes the account depend on look-ups, which gives the
  // WantAddress rung something to wait for.
  AccountId id = agent.add_account(account_to().with_server_uri(uri("sip:example.com"), false));
  agent.name_resolution_lost(at_ms(0));
  auto events = drain_events(agent);
  auto wanted = events_of<agent_events::LookupWanted>(events);
  ASSERT_EQ(wanted.size(), 1u);
  EXPECT_EQ(wanted[0].query.name, "_sip._udp.example.com");
  auto steps = events_of<agent_events::Lifecycle>(events);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].rung, R::WantAddress);
  // The end of the wait is saved before any answer arrives, for comparison with the instant at
  // which the next rung really runs.
  util::Instant wait_end = *agent.next_wakeup();

  // A missing SRV record does not end the look-up: the agent goes on to ask for the host's
  // address, so a second LookupWanted follows and the ladder must stay where it is.
  ASSERT_TRUE(agent.looked_up(id, query_of(wanted[0]), endpoint::DnsAnswer::not_found(), at_ms(100)));
  wanted = events_of<agent_events::LookupWanted>(drain_events(agent));
  ASSERT_EQ(wanted.size(), 1u);
  EXPECT_EQ(agent.recovery().position, 2u) << "still waiting for the A answer";
  // This is the last awaited answer, so Reregister runs inside this call at 200 ms, with no tick
  // in between.
  ASSERT_TRUE(agent.looked_up(id, query_of(wanted[0]), a_records({"192.0.2.50"}, at_ms(600000)), at_ms(200)));
  steps = lifecycle(agent);
  ASSERT_GE(steps.size(), 1u);
  EXPECT_EQ(steps[0].rung, R::Reregister) << "run at the answer, not at the wait's end";
  EXPECT_LT(at_ms(200), wait_end);
  Climb seen = climb(agent);
  ASSERT_EQ(seen.gave_up.size(), 1u);
  // The reason depends on what was still missing at the end. Had no address arrived, it would be
  // Unresolved, as in the test before.
  EXPECT_EQ(seen.gave_up[0].reason, RecoveryFailure::Unreachable) << "the addresses came";
}

TEST(AgentRecovery, RebindEndsTheTransportWait) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(account_to());
  agent.resumed(at_ms(0));
  // The account has never registered, so Distrust and Reregister find nothing to do and the ladder
  // comes to rest on the transport wait within resumed.
  EXPECT_EQ(agent.recovery().last_run(), R::WantTransport);
  // An unknown account is refused with false.
  EXPECT_FALSE(agent.rebind_account(99, 0, kRegistrar, uri("sip:x@192.0.2.10"), at_ms(5)));
  ASSERT_TRUE(agent.rebind_account(id, 0, addr("192.0.2.77:5060"), uri("sip:alice@192.0.2.10:5062"), at_ms(5)));
  EXPECT_EQ(agent.account(id)->address, addr("192.0.2.77:5060"));
  EXPECT_EQ(agent.account(id)->contact.text(), "sip:alice@192.0.2.10:5062");
  auto events = drain_events(agent);
  auto gave_up = events_of<agent_events::RecoveryGaveUp>(events);
  ASSERT_EQ(gave_up.size(), 1u) << "Reregister sends nothing and GiveUp follows at once";
  // The rebind met the wish for a transport, so the reason is no longer NoTransport, which the
  // same ladder reports when nobody answers it.
  EXPECT_EQ(gave_up[0].reason, RecoveryFailure::Unreachable);
}

TEST(AgentRecovery, InterfaceLostAndUnchangedNetworks) {
  UserAgent agent = make_agent();
  NetworkChange same{"wlan0", 1, util::IpAddress::parse("192.0.2.10"), 1};
  EXPECT_EQ(agent.network_changed(same, same, at_ms(0)), NetworkEvent::Unchanged);
  // An unchanged network produces an event when it ends a recovery state, not when the agent is
  // already running.
  EXPECT_TRUE(lifecycle(agent).empty()) << "already running";
  agent.interface_lost(at_ms(1));
  auto steps = lifecycle(agent);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].state, L::InterfaceLost);
  EXPECT_EQ(steps[0].rung, R::Distrust);
  EXPECT_EQ(steps[0].next_in, Duration::zero());
  EXPECT_EQ(agent.recovery().state, L::InterfaceLost);
  // Without an interface no timer can help, so the agent sets none and stays in this state until
  // the next network event.
  EXPECT_FALSE(agent.next_wakeup());
  // The same network coming back leads straight to Running: a single event and no ladder to climb.
  EXPECT_EQ(agent.network_changed(same, same, at_ms(2)), NetworkEvent::Unchanged);
  steps = lifecycle(agent);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].state, L::Running);
}

TEST(AgentRecovery, SuspendingTwiceCountsOnce) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(account_to());
  ASSERT_TRUE(agent.register_account(id, at_ms(0)));
  drain_events(agent);
  drain_sent(agent);
  SuspendCounts first = agent.suspending(at_ms(1));
  EXPECT_EQ(first.unverified, 1u);
  auto events = drain_events(agent);
  EXPECT_EQ(events_of<agent_events::Unverified>(events).size(), 1u);
  auto steps = events_of<agent_events::Lifecycle>(events);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].state, L::Suspending);
  // An empty next_in means that no further step is planned, unlike zero, which means that the next
  // rung follows at once.
  EXPECT_FALSE(steps[0].next_in);
  EXPECT_TRUE(drain_sent(agent).empty()) << "suspending sends nothing";
  // The count covers registrations that this call made unverified. The first call already moved
  // the one registration, so nothing is left to count.
  EXPECT_EQ(agent.suspending(at_ms(2)).unverified, 0u);
  EXPECT_EQ(agent.registration_state(id), 4);
}

TEST(AgentRecovery, ZeroSpacingNeverWaits) {
  endpoint::EndpointConfig config;
  // The waits scale with T1, so one nanosecond shrinks them to practically nothing. The test never
  // ticks, which means that all four rungs and the give-up must come out of resumed itself.
  config.timers.t1 = Duration::from_nanos(1);
  UserAgent agent = make_agent(1, config);
  agent.resumed(at_ms(0));
  auto events = drain_events(agent);
  EXPECT_EQ(events_of<agent_events::Lifecycle>(events).size(), 4u);
  EXPECT_EQ(events_of<agent_events::RecoveryGaveUp>(events).size(), 1u);
}

// A registrar that answers the ladder's re-registration with 200, with 503
// (Retry-After) or not at all, for each ladder that re-registers: a 200 ends
// the recovery at once; a 503 puts the registration into its own retry, the
// ladder climbs its remaining rungs without another REGISTER and gives up
// with its ladder's reason, and the retry's 200 ends the recovery later; a
// time-out does the same after timer F.
enum class Answer { Ok, Busy, Silent };

// Everything run saw, sorted by kind and in order of arrival within each kind.
struct Observed {
  std::vector<agent_events::Lifecycle> steps;
  std::vector<agent_events::RecoveryGaveUp> gave_up;
  std::vector<agent_events::RegistrationFailed> failed;
  size_t registers = 0;     // REGISTERs with a new CSeq after the event
  bool registered = false;  // a binding was granted after the event
  // Set when a Lifecycle event with a rung follows a give-up. The Running event that ends a
  // recovery carries no rung and does not count.
  bool ran_after_gave_up = false;
};

// The 200 granting 600 s, or the 503 with Retry-After: 3600.
endpoint::input::Datagram registrar_answer(const Sent& request, uint16_t status, std::string& storage) {
  endpoint::input::Datagram out = answer_input(request, status, storage);
  // Any status other than 200 gets the Retry-After field; 503 is the only such status that run
  // passes in.
  std::string field = status == 200 ? "Contact: <sip:alice@192.0.2.10:5060>;expires=600\r\n" : "Retry-After: 3600\r\n";
  storage.insert(storage.find("\r\n\r\n") + 2, field);
  out.bytes = storage;
  return out;
}

// Answers the first REGISTER after the event as `first` says and every later
// one with 200; steps until the recovery ran out and a binding is back.
Observed run(UserAgent& agent, Answer first, util::Instant from) {
  Observed out;
  std::set<uint32_t> seen;
  util::Instant now = from;
  // The bound ends a run whose binding never returns. It is far larger than the one in climb
  // because the passes here also cover resends and the registration's own retry.
  for (int guard = 0; guard < 400; ++guard) {
    for (const Sent& sent : drain_sent(agent)) {
      if (!sent.text().starts_with("REGISTER ")) continue;
      uint32_t cseq = sent.message().cseq()->number;
      // A resent REGISTER keeps its CSeq while a new one takes another number, so the set counts
      // requests and not messages. It also leaves the resends of an unanswered first REGISTER
      // unanswered.
      if (!seen.insert(cseq).second) continue;  // a retransmission
      ++out.registers;
      std::string storage;
      // The request is counted before it is skipped. Otherwise the retry would be taken for the
      // first REGISTER and would go unanswered too.
      if (out.registers == 1 && first == Answer::Silent) continue;
      uint16_t status = out.registers == 1 && first == Answer::Busy ? 503 : 200;
      EXPECT_TRUE(agent.pump_input(registrar_answer(sent, status, storage), now));
    }
    // Events are drained after the answers go in, so a binding granted in this pass is seen in
    // this pass.
    for (AgentEvent& event : drain_events(agent)) {
      if (auto* step = std::get_if<agent_events::Lifecycle>(&event)) {
        if (!out.gave_up.empty() && step->rung) out.ran_after_gave_up = true;
        out.steps.push_back(*step);
      }
      if (auto* gave_up = std::get_if<agent_events::RecoveryGaveUp>(&event)) out.gave_up.push_back(*gave_up);
      if (auto* failed = std::get_if<agent_events::RegistrationFailed>(&event)) out.failed.push_back(*failed);
      if (std::holds_alternative<agent_events::Registered>(event)) out.registered = true;
    }
    // Both conditions are needed. After a 503 the ladder empties long before the binding returns,
    // and a binding alone does not prove that the ladder has stopped.
    if (out.registered && agent.recovery().ladder.empty()) break;
    auto next = agent.next_wakeup();
    if (!next) break;
    // A wakeup may already lie in the past, and taking the later of the two instants keeps the
    // virtual clock from running backwards.
    now = std::max(now, *next);
    agent.tick(now);
  }
  return out;
}

std::vector<R> rungs_of(const Observed& seen) {
  std::vector<R> out;
  for (const auto& step : seen.steps) {
    // Running events are left out because they mark the end of a recovery, so the result can be
    // compared directly with the rungs listed in a case.
    if (step.rung && step.state != L::Running) out.push_back(*step.rung);
  }
  return out;
}

TEST(AgentRecoveryRungs, EachLadderWithEachAnswerOfTheRegistrar) {
  struct Case {
    const char* name;
    NetworkEvent event;
    std::vector<R> rungs_until_answer;  // the rungs run up to the first REGISTER
    std::vector<R> all_rungs;           // every rung but GiveUp, when the ladder runs out
    RecoveryFailure reason;
  };
  // The reason follows the ladder's rungs: link changed never asks for a transport and ends
  // Unreachable. In the moved row the missing transport stays the reason, although WantAddress
  // runs after it.
  const Case cases[] = {
      {"resumed", NetworkEvent::Resumed, {R::Distrust, R::Reregister},
       {R::Distrust, R::Reregister, R::WantTransport, R::Reregister}, RecoveryFailure::NoTransport},
      {"link changed", NetworkEvent::LinkChanged, {R::Distrust, R::Reregister},
       {R::Distrust, R::Reregister, R::Reregister}, RecoveryFailure::Unreachable},
      {"moved", NetworkEvent::Moved, {R::Distrust, R::WantTransport, R::Reregister},
       {R::Distrust, R::WantTransport, R::Reregister, R::WantAddress, R::Reregister}, RecoveryFailure::NoTransport},
  };
  for (const Case& c : cases) {
    for (Answer answer : {Answer::Ok, Answer::Busy, Answer::Silent}) {
      SCOPED_TRACE(std::string(c.name) + (answer == Answer::Ok ? " / 200" : answer == Answer::Busy ? " / 503" : " / none"));
      UserAgent agent = make_agent();
      AccountId id = agent.add_account(account_to());
      ASSERT_TRUE(agent.register_account(id, at_ms(0)));
      std::string storage;
      // The agent has to hold a granted binding before the event. This REGISTER is drained outside
      // run, so run's count starts with the first one after the event.
      ASSERT_TRUE(agent.pump_input(registrar_answer(drain_sent(agent).at(0), 200, storage), at_ms(10)));
      ASSERT_EQ(agent.registration_state(id), 2);
      // The Registered event of the set-up must go, or run would take it for a binding granted
      // after the event.
      drain_events(agent);

      agent.on_network_event(c.event, at_ms(1000));
      Observed seen = run(agent, answer, at_ms(1000));
      EXPECT_TRUE(seen.registered) << "the binding comes back in every case";
      EXPECT_EQ(agent.registration_state(id), 2);
      EXPECT_EQ(agent.recovery().state, L::Running);
      ASSERT_FALSE(seen.steps.empty());
      EXPECT_EQ(seen.steps.back().state, L::Running) << "a granted binding ends the recovery";
      EXPECT_FALSE(seen.ran_after_gave_up);

      switch (answer) {
        case Answer::Ok:
          EXPECT_EQ(rungs_of(seen), c.rungs_until_answer) << "the first 200 ends the ladder";
          EXPECT_EQ(seen.registers, 1u);
          EXPECT_TRUE(seen.gave_up.empty());
          EXPECT_TRUE(seen.failed.empty());
          break;
        case Answer::Busy:
          ASSERT_EQ(seen.failed.size(), 1u);
          EXPECT_EQ(seen.failed[0].status, sip::StatusCode{503});
          ASSERT_TRUE(seen.failed[0].retry_in);
          // Retry-After is a lower bound, so the agent may wait longer but must not try sooner.
          EXPECT_GE(*seen.failed[0].retry_in, Duration::from_secs(3600)) << "Retry-After holds";
          // The retrying registration is not unverified: the later rungs send
          // nothing, and the ladder runs out before the retry.
          EXPECT_EQ(rungs_of(seen), c.all_rungs);
          ASSERT_EQ(seen.gave_up.size(), 1u);
          EXPECT_EQ(seen.gave_up[0].reason, c.reason);
          EXPECT_EQ(seen.gave_up[0].rung, c.all_rungs.back());
          EXPECT_EQ(seen.gave_up[0].unverified, 0u);
          // One REGISTER is the ladder's, answered with 503. The other is the retry, answered with
          // 200.
          EXPECT_EQ(seen.registers, 2u) << "the registration's own retry";
          break;
        case Answer::Silent:
          ASSERT_EQ(seen.failed.size(), 1u);
          EXPECT_FALSE(seen.failed[0].status) << "timed out";
          EXPECT_TRUE(seen.failed[0].retry_in);
          EXPECT_EQ(seen.registers, 2u);
          // Two clocks race here: timer F, 64 times T1 or 32 s by default, plus the retry's delay,
          // against rung waits drawn between 16 and 32 s. The retry's 200 may come before the
          // ladder runs out, so zero or one give-up is accepted and the rungs are not compared.
          EXPECT_LE(seen.gave_up.size(), 1u);
          if (!seen.gave_up.empty()) {
            EXPECT_EQ(seen.gave_up[0].reason, c.reason);
          }
          break;
      }
    }
  }
}

// Keep-alives follow the account's flow and registration.
TEST(AgentKeepAlives, UdpOnlyWhenMappedOrOwnAndNoneOverWebSocket) {
  UserAgent agent = make_agent();
  AccountId id = agent.add_account(account_to());
  ASSERT_TRUE(agent.register_account(id, at_ms(0)));
  agent.schedule_keepalives(at_ms(0));
  EXPECT_FALSE(agent.keepalive().schedule.contains(id)) << "not behind a NAT, no interval of its own";
  // A public address equal to the socket's own (no NAT) moves nothing and
  // sends nothing.
  drain_sent(agent);
  // The returned number counts the accounts whose Contact moved: none here, one below.
  EXPECT_EQ(agent.readvertise_transport(0, kLocal, kLocal, at_ms(5)), 0u);
  EXPECT_EQ(agent.account(id)->contact.text(), "sip:alice@192.0.2.10:5060");
  EXPECT_TRUE(drain_sent(agent).empty());
  // The transport's public address becomes known: the Contact moves, the
  // REGISTER goes again and the account keeps its mapping alive.
  EXPECT_EQ(agent.readvertise_transport(0, addr("203.0.113.5:40000"), kLocal, at_ms(10)), 1u);
  EXPECT_EQ(agent.account(id)->contact.text(), "sip:alice@203.0.113.5:40000");
  EXPECT_TRUE(agent.mapped_accounts().contains(id));
  // The first REGISTER went out with the old Contact, so the registrar may still hold it. The
  // agent therefore remembers it as stale after the move.
  EXPECT_EQ(agent.registration(id)->stale_bindings, std::vector<std::string>{"<sip:alice@192.0.2.10:5060>"});
  drain_sent(agent);
  ASSERT_TRUE(agent.keepalive().schedule.contains(id));
  // Every gap is drawn anew between 20 and 25 s.
  util::Instant last = at_ms(10);
  std::set<uint64_t> gaps;
  for (int i = 0; i < 8; ++i) {
    // The instant is read before the tick, because sending the keep-alive replaces it with the
    // next one.
    util::Instant due = agent.keepalive().schedule.at(id).next;
    Duration gap = due.saturating_since(last);
    EXPECT_GE(gap, Duration::from_secs(20));
    EXPECT_LE(gap, Duration::from_secs(25));
    gaps.insert(gap.as_millis());
    agent.tick(due);
    auto sent = drain_sent(agent);
    // The REGISTER is never answered, so its resends can turn up in the same drain. The test looks
    // for a keep-alive among the messages and does not expect it alone.
    bool keepalive = std::any_of(sent.begin(), sent.end(), [](const Sent& s) { return s.text() == "\r\n\r\n"; });
    EXPECT_TRUE(keepalive);
    last = due;
  }
  // Eight equal gaps would mean that the interval was drawn once and reused.
  EXPECT_GT(gaps.size(), 1u);

  // Suspended: none; resumed: back, with a fresh instant.
  agent.suspending(last);
  EXPECT_TRUE(agent.keepalive().schedule.empty());
  agent.resumed(last);
  EXPECT_TRUE(agent.keepalive().schedule.contains(id)) << "re-registering again";

  // An account on a WebSocket flow gets none even with its own interval.
  ASSERT_TRUE(agent.pump_input(endpoint::input::Bound{kLocal, kRegistrar, 9, sip::TransportProtocol::Wss}, last));
  Account wss = *Account::create(uri("sip:w@example.com"), uri("sip:w@example.com"), std::nullopt, kRegistrar, 9,
                                 sip::TransportProtocol::Wss, Duration::zero())
                     .with_keepalive(Duration::from_secs(30));
  AccountId ws = agent.add_account(std::move(wss));
  // Both ways of keeping alive are checked: the agent's own schedule for datagram flows and the
  // interval handed to the endpoint for streams. The 30 s of this account must reach neither.
  agent.schedule_keepalives(last);
  EXPECT_FALSE(agent.keepalive().schedule.contains(ws));
  EXPECT_FALSE(agent.stream_keepalive(9));
}

TEST(AgentKeepAlives, StreamTransportTakesTheSmallestIntervalOfItsAccounts) {
  UserAgent agent = make_agent();
  ASSERT_TRUE(agent.pump_input(endpoint::input::Bound{kLocal, kRegistrar, 4, sip::TransportProtocol::Tls}, at_ms(0)));
  auto tls_account = [&](uint64_t seconds) {
    Account held = *Account::create(uri("sip:t@example.com"), uri("sip:t@example.com"), std::nullopt, kRegistrar, 4,
                                    sip::TransportProtocol::Tls, Duration::zero())
                        .with_keepalive(Duration::from_secs(seconds));
    return agent.add_account(std::move(held));
  };
  AccountId slow = tls_account(30);
  AccountId fast = tls_account(15);
  agent.schedule_keepalives(at_ms(0));
  EXPECT_EQ(agent.stream_keepalive(4), Duration::from_secs(15));
  EXPECT_FALSE(agent.keepalive().schedule.contains(slow)) << "the endpoint pings streams";
  // Removing an account works out the interval again without another call to schedule_keepalives:
  // 15 s while both are there, then 30 s, then none.
  agent.remove_account(fast);
  EXPECT_EQ(agent.stream_keepalive(4), Duration::from_secs(30));
  agent.remove_account(slow);
  EXPECT_FALSE(agent.stream_keepalive(4));
  // The endpoint pings the stream at the interval it was handed.
  AccountId again = tls_account(15);
  agent.schedule_keepalives(at_ms(0));
  (void)again;
  // This is exactly one interval after the scheduling at 0 ms, the earliest instant at which the
  // ping is due.
  agent.tick(at_ms(15000));
  auto sent = drain_sent(agent);
  bool pinged = std::any_of(sent.begin(), sent.end(), [](const Sent& s) {
    return s.transmit.transport == 4 && s.text() == "\r\n\r\n";
  });
  EXPECT_TRUE(pinged);
}

// No one schedules the keep-alives of an account without a registrar by
// hand: the agent's next pass starts them, for a datagram flow and a stream.
TEST(AgentKeepAlives, AnAccountWithoutARegistrarKeepsAliveFromTheNextPass) {
  UserAgent agent = make_agent();
  ASSERT_TRUE(agent.pump_input(endpoint::input::Bound{kLocal, kRegistrar, 4, sip::TransportProtocol::Tcp}, at_ms(0)));
  const AccountId stream =
      agent.add_account(*Account::create(uri("sip:t@example.com"), uri("sip:t@example.com"), std::nullopt, kRegistrar,
                                         4, sip::TransportProtocol::Tcp, Duration::zero())
                             .with_keepalive(Duration::from_secs(20)));
  const AccountId datagram =
      agent.add_account(*Account::create(uri("sip:u@example.com"), uri("sip:u@192.0.2.10:5060"), std::nullopt,
                                         kRegistrar, 0, std::nullopt, Duration::zero())
                             .with_keepalive(Duration::from_secs(30)));
  agent.tick(at_ms(1));
  EXPECT_EQ(agent.stream_keepalive(4), Duration::from_secs(20));
  EXPECT_FALSE(agent.keepalive().schedule.contains(stream)) << "the endpoint pings streams";
  ASSERT_TRUE(agent.keepalive().schedule.contains(datagram));
  // The first pass was at 1 ms, so the 30 s of the datagram account end at 30001 ms. The stream's
  // 20 s are over by then, and one tick is enough for both.
  agent.tick(at_ms(30001));
  const auto sent = drain_sent(agent);
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const Sent& s) {
    return s.transmit.transport == 4 && s.text() == "\r\n\r\n";
  })) << "the stream's ping";
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const Sent& s) {
    return s.transmit.transport == 0 && s.text() == "\r\n\r\n";
  })) << "the datagram keep-alive";
}

}  // namespace
}  // namespace tavrin::ua
