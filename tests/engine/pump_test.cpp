// The engine's pump: the order of its three sources, the wake list, the
// DTMF hand-over, and the counters each event moves.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/media_session.hpp"
#include "support/engine_doubles.hpp"
#include "support/sip_text.hpp"

namespace tavrin::engine {
namespace {

using test::attach_session;
using test::QueueAgent;
using test::queue_under_lock;
namespace ae = ua::agent_events;
namespace me = media_events;

// Every next_event call in these tests gets this one instant, so the pump sees no time pass
// between two events and no result depends on the wall clock.
const util::Instant kNow = util::Instant::from_offset(util::Duration::from_secs(100));

// The millisecond value serves only as a mark: drain prints it, so the expected strings can tell
// one queued event from another.
MediaEvent stalled(uint64_t ms) { return me::Stalled{util::Duration::from_millis(ms)}; }

// "media <call> <stalled ms>" or "agent <kind index>" per event, until the pump runs dry.
std::vector<std::string> drain(Engine& engine, ua::Agent& agent) {
  std::vector<std::string> out;
  for (;;) {
    // One call yields at most one event. std::monostate means nothing can be delivered now, which
    // is not the same as nothing being queued: in the two-thread test below the pump runs dry
    // while two sessions still hold events.
    EngineEvent next = engine.next_event(agent, kNow);
    if (std::holds_alternative<std::monostate>(next)) return out;
    if (const auto* media = std::get_if<CallMediaEvent>(&next)) {
      // Media events other than Stalled and DigitReceived end up as the call number alone, so a
      // Started on call 1 prints "media 1".
      std::string line = "media " + std::to_string(media->call);
      if (const auto* gap = std::get_if<me::Stalled>(&media->event)) {
        line += " " + std::to_string(gap->silent_for.as_millis());
      } else if (const auto* digit = std::get_if<me::DigitReceived>(&media->event)) {
        // The digit is dereferenced without a check, so drain must only meet digit events that
        // carry a character. '#' on call 12 prints "media 12 digit # 11".
        line += std::string(" digit ") + *digit->digit + " " + std::to_string(digit->event);
      }
      out.push_back(line);
    } else {
      // The index is the alternative's position in the agent event variant, so reordering that
      // variant changes the expected strings here: Registering is 0, Refreshing 2, Unregistered 4
      // and Unverified 5.
      const auto& agent_event = std::get<ua::SharedAgentEvent>(next);
      out.push_back("agent " + std::to_string(agent_event->index()));
    }
  }
}

TEST(EnginePump, EngineQueueThenWokenSessionsDrainedInWakeOrderThenAgent) {
  Engine engine;
  QueueAgent agent;
  // The higher call id is woken first, so the expected order cannot come from sorting the sessions
  // by id.
  auto first = attach_session(engine, 7);
  auto second = attach_session(engine, 3);
  // Call 7 wakes first, then call 3; call 7 queues more while it is on the list.
  queue_under_lock(*first, stalled(1));
  queue_under_lock(*second, stalled(2));
  queue_under_lock(*first, stalled(3));
  queue_under_lock(*second, stalled(4));
  EXPECT_EQ(engine.wake_list()->size(), 2u) << "a session is on the wake list once however many events it queues";
  // No session is attached for call 9. Its events go into the engine's own queue and still come
  // out first, although they were queued after the sessions' events.
  engine.queue_media_event(9, stalled(10));
  engine.queue_media_event(9, stalled(11));
  agent.events.push_back(ae::Registering{1});

  // The sessions were filled alternately with 1, 2, 3, 4, yet each one is emptied before the next:
  // call 7 gives 1 and 3, then call 3 gives 2 and 4.
  std::vector<std::string> expected{"media 9 10", "media 9 11", "media 7 1", "media 7 3",
                                    "media 3 2",  "media 3 4",  "agent 0"};
  EXPECT_EQ(drain(engine, agent), expected);
  EXPECT_EQ(engine.wake_list()->size(), 0u);

  // Drained sessions wake again with their next event.
  queue_under_lock(*second, stalled(5));
  EXPECT_EQ(drain(engine, agent), (std::vector<std::string>{"media 3 5"}));
}

TEST(EnginePump, SkipsWokenIdsWithoutSessionOrEvents) {
  Engine engine;
  QueueAgent agent;
  auto live = attach_session(engine, 2);
  auto gone = attach_session(engine, 5);
  queue_under_lock(*gone, stalled(1));
  queue_under_lock(*live, stalled(2));
  // The detach comes after the wake, so id 5 is listed with no session behind it. The pump has to
  // pass over it and still reach call 2 and the agent instead of reporting that it is dry.
  engine.detach_media(5);
  engine.wake_list()->push(2);  // an id whose session has nothing queued after its one event
  agent.events.push_back(ae::Refreshing{1});
  EXPECT_EQ(drain(engine, agent), (std::vector<std::string>{"media 2 2", "agent 2"}));
}

TEST(EnginePump, WithoutSessionsTheWakeListIsDiscarded) {
  Engine engine;
  QueueAgent agent;
  // The ids are pushed by hand because no session exists to do it. They must be taken off the
  // list, not just ignored, which the size check at the end shows.
  engine.wake_list()->push(4);
  engine.wake_list()->push(8);
  agent.events.push_back(ae::Unregistered{1});
  EXPECT_EQ(drain(engine, agent), (std::vector<std::string>{"agent 4"}));
  EXPECT_EQ(engine.wake_list()->size(), 0u);
}

TEST(EnginePump, InsideACallsMediaItNeverWaitsOnAnotherThreadsSession) {
  Engine engine;
  QueueAgent agent;
  auto own = attach_session(engine, 1);
  auto busy = attach_session(engine, 2);
  // The busy session wakes first, so it stands ahead of the thread's own session on the list.
  queue_under_lock(*busy, stalled(1));
  queue_under_lock(*own, stalled(2));
  agent.events.push_back(ae::Unverified{3});

  // The two flags fix the order between the threads: the test goes on only once the holder owns
  // session 2's lock, and the holder keeps it until the first drain is checked. Without the wait
  // on `locked`, the drain could run first and deliver the media events.
  std::atomic<bool> locked{false}, release{false};
  std::thread holder([&] {
    MediaSessionGuard guard = lock_media_session(*busy);
    locked = true;
    while (!release) std::this_thread::yield();
  });
  while (!locked) std::this_thread::yield();
  {
    // From here this thread is inside call 1's media. Waiting for another session in that state
    // could deadlock with a thread that holds that session and waits for this one.
    auto inside = enter_media(engine.media_weak(1));
    ASSERT_TRUE(inside.has_value());
    // Session 2 woke first and is held elsewhere: it keeps its place, and so
    // does session 1 behind it; the agent's event comes now.
    EXPECT_EQ(drain(engine, agent), (std::vector<std::string>{"agent 5"}));
  }
  // The release comes after `inside` has left its scope, and the join ensures that session 2 is
  // unlocked, so the second drain can deliver both sessions in their original wake order.
  release = true;
  holder.join();
  EXPECT_EQ(drain(engine, agent), (std::vector<std::string>{"media 2 1", "media 1 2"}));
}

TEST(EnginePump, ReceivedDtmfComesOutOnceAsTheCallsMediaEventBeforeTheNextAgentEvent) {
  Engine engine;
  QueueAgent agent;
  // Each DTMF event must appear as one media line, with no agent line beside it. The last number
  // is the telephone event code: '#' is 11, and 'b' keeps its lower case but maps to 13 like 'B'.
  agent.events.push_back(ae::DtmfReceived{12, '#', 250});
  agent.events.push_back(ae::DtmfReceived{12, 'b', std::nullopt});
  agent.events.push_back(ae::Unverified{3});
  std::vector<std::string> expected{"media 12 digit # 11", "media 12 digit b 13", "agent 5"};
  EXPECT_EQ(drain(engine, agent), expected);

  agent.events.push_back(ae::DtmfReceived{12, '5', 80});
  // The pump is called directly here because drain's text leaves out the hold time and the source.
  EngineEvent next = engine.next_event(agent, kNow);
  const auto& digit = std::get<me::DigitReceived>(std::get<CallMediaEvent>(next).event);
  EXPECT_EQ(digit.held, util::Duration::from_millis(80));
  EXPECT_EQ(digit.source, DigitSource::Info);
  EXPECT_EQ(digit.event, 5);
}

// The eighteen counters in their declared order.
using CounterArray = std::array<uint64_t, 18>;
// The positions here are the indexes used in the table of cases below, so both must change
// together. A list shorter than the array would still compile and leave zeros at the end.
CounterArray values(const EngineCounters& c) {
  return {c.registrations_attempted,  c.registrations_succeeded,      c.registrations_failed_rejected,
          c.registrations_failed_bad_credentials, c.registrations_failed_unreachable,
          c.registrations_failed_redirected, c.calls_ended_local_hangup, c.calls_ended_remote_hangup,
          c.calls_ended_refused,      c.calls_ended_cancelled,        c.calls_ended_unreachable,
          c.calls_ended_fork_lost,    c.calls_ended_abandoned,        c.calls_ended_expired,
          c.media_gaps,               c.jitter_buffer_events,         c.stream_transport_wanted,
          c.active_calls};
}

// A Registered event carries the server's response, so the table needs a parsed 200 OK to build
// one.
sip::RawMessage ok_response() {
  return test::parse_message(
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\nCall-ID: a\r\nCSeq: 1 REGISTER\r\n"
      "From: <sip:a@example.com>;tag=1\r\nTo: <sip:a@example.com>;tag=2\r\nContent-Length: 0\r\n\r\n");
}

ae::RegistrationFailed failed(ua::RegistrationFailure reason) {
  return ae::RegistrationFailed{1, reason, std::nullopt, std::nullopt, std::nullopt};
}
ae::CallEnded ended(ua::CallEndReason reason) { return ae::CallEnded{1, reason, std::nullopt, std::nullopt, std::nullopt, {}}; }

TEST(EngineCounters, EachAgentEventMovesItsOwnCounter) {
  using F = ua::RegistrationFailure;
  using E = ua::CallEndReason;
  struct Case {
    ua::AgentEvent event;
    int counter;  // index into the array; -1 for none
  };
  // Cases with -1 must leave all counters at zero, and UnreachableContact shows that a failed
  // registration can be one of them. Indexes 14, 15 and 17 do not appear, as the media events in
  // the next test move those.
  std::vector<Case> cases{
      {ae::Registering{1}, 0},
      {ae::Registered{1, util::Duration::from_secs(60), util::Duration::from_secs(30), ok_response()}, 1},
      {failed(F::Rejected), 2},
      {failed(F::BadCredentials), 3},
      {failed(F::Unreachable), 4},
      {failed(F::Redirected), 5},
      {failed(F::UnreachableContact), -1},
      {ended(E::LocalHangup), 6},
      {ended(E::RemoteHangup), 7},
      {ended(E::Refused), 8},
      {ended(E::Cancelled), 9},
      {ended(E::Unreachable), 10},
      {ended(E::ForkLost), 11},
      {ended(E::Abandoned), 12},
      {ended(E::Expired), 13},
      {ae::TransportWanted{sip::TransportProtocol::Tcp, std::nullopt, 2000, 1300}, 16},
      {ae::Refreshing{1}, -1},
      {ae::FlowFailed{2}, -1},
  };
  for (const Case& c : cases) {
    // Fresh counters for each case let the whole array be compared, which also proves that no
    // other counter moved.
    EngineCounters counters;
    count_agent_event(counters, c.event);
    CounterArray expected{};
    if (c.counter >= 0) expected[static_cast<size_t>(c.counter)] = 1;
    EXPECT_EQ(values(counters), expected) << "agent event kind " << c.event.index();
  }
}

TEST(EngineCounters, MediaEventsMoveTheGaugeTheGapsAndThePlayoutAdjustments) {
  EngineCounters counters;
  StreamStatistics statistics;
  statistics.quality.shrunk = 4;
  statistics.quality.stretched = 3;
  // This Ended has no Started before it. The gauge is unsigned, so a plain decrement from 0 would
  // wrap to a huge number. The 4 shrunk and 3 stretched add up to the 7 adjustments.
  count_media_event(counters, me::Ended{statistics});
  EXPECT_EQ(counters.active_calls, 0u) << "the gauge stops at 0";
  EXPECT_EQ(counters.jitter_buffer_events, 7u);
  // Two starts and one end leave the gauge at 1. Resumed adds nothing, so one Stalled makes one
  // gap.
  count_media_event(counters, me::Started{media::CodecKind::Opus, MediaDirection::SendRecv});
  count_media_event(counters, me::Started{media::CodecKind::Opus, MediaDirection::SendRecv});
  count_media_event(counters, me::Stalled{});
  count_media_event(counters, me::Resumed{});
  count_media_event(counters, me::Ended{StreamStatistics{}});
  EXPECT_EQ(counters.active_calls, 1u);
  EXPECT_EQ(counters.media_gaps, 1u);

  // The counters saturate. UINT64_MAX - 1 plus 7 adjustments would wrap round to 5, but has to
  // stay at the maximum.
  counters.registrations_attempted = UINT64_MAX;
  counters.jitter_buffer_events = UINT64_MAX - 1;
  count_agent_event(counters, ae::Registering{1});
  count_media_event(counters, me::Ended{statistics});
  EXPECT_EQ(counters.registrations_attempted, UINT64_MAX);
  EXPECT_EQ(counters.jitter_buffer_events, UINT64_MAX);
}

TEST(EngineCounters, ThePumpCountsWhatItYields) {
  Engine engine;
  QueueAgent agent;
  // The id must be 1, the call that ended() names, or the call's end would not reach this
  // session's media.
  auto session = attach_session(engine, 1);
  queue_under_lock(*session, me::Started{media::CodecKind::Pcmu, MediaDirection::SendRecv});
  agent.events.push_back(ae::Registering{1});
  agent.events.push_back(ended(ua::CallEndReason::Refused));
  (void)drain(engine, agent);
  // The call's end ended its media: Started, then Ended.
  EXPECT_EQ(engine.counters().active_calls, 0u);
  EXPECT_EQ(engine.counters().registrations_attempted, 1u);
  EXPECT_EQ(engine.counters().calls_ended_refused, 1u);
}

TEST(EngineFarewells, AnUnpolledEngineKeepsTheLast256AndDropsTheOldest) {
  Engine engine;
  auto destination = *util::SocketAddress::parse("192.0.2.7:4000");
  // One farewell more than the queue keeps is added, with calls numbered from 1, so exactly call 1
  // has to go.
  for (uint32_t call = 1; call <= Engine::kFarewellsKept + 1; ++call) {
    // The payload byte wraps, with call 257 giving 1 again, so the checks below identify farewells
    // by their call number.
    engine.queue_farewell(Farewell{call, 0, {uint8_t(call)}, destination});
  }
  std::vector<uint32_t> calls;
  while (auto farewell = engine.pop_farewell()) calls.push_back(farewell->call);
  ASSERT_EQ(calls.size(), Engine::kFarewellsKept);
  EXPECT_EQ(calls.front(), 2u);  // the first one was pushed out
  EXPECT_EQ(calls.back(), Engine::kFarewellsKept + 1);
}

}  // namespace
}  // namespace tavrin::engine
