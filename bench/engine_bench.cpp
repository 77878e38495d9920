// The cost of the engine's pump: a pump over idle media sessions, which
// must not grow with their number (sessions announce themselves on the wake
// list; nothing walks the idle ones), and a pump of 1,000 sessions that each
// queued one event (each iteration queues the events under the sessions'
// locks, as the sessions' own threads do, and drains them all). The media
// timers' walk over idle sessions (500 and 5,000, to show it does not grow
// with their number), and a whole poll's media work with 500 sessions that
// each hold one event: the events drained, then the timer pass and the walk,
// which re-read the sessions the pump touched. No peer library pumps a SIP
// stack's media this way, so these cases stand alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "engine/engine.hpp"
#include "support/engine_doubles.hpp"

namespace {

using namespace tavrin;

struct PumpedEngine {
  explicit PumpedEngine(int64_t count) {
    for (int64_t call = 1; call <= count; ++call) {
      sessions.push_back(test::attach_session(engine, static_cast<uint32_t>(call)));
    }
  }
  engine::Engine engine;
  test::QueueAgent agent;
  std::vector<std::shared_ptr<test::TestMediaSession>> sessions;
};

void BM_engine_pump_idle(benchmark::State& state) {
  PumpedEngine pumped(state.range(0));
  for (auto _ : state) {
    engine::EngineEvent next = pumped.engine.next_event(pumped.agent, util::Instant{});
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_engine_pump_idle)->Arg(10)->Arg(1000);

void BM_engine_pump_woken(benchmark::State& state) {
  PumpedEngine pumped(state.range(0));
  const engine::MediaEvent event = engine::media_events::Stalled{util::Duration::from_millis(20)};
  for (auto _ : state) {
    for (const auto& session : pumped.sessions) test::queue_under_lock(*session, event);
    size_t yielded = 0;
    while (!std::holds_alternative<std::monostate>(pumped.engine.next_event(pumped.agent, util::Instant{}))) {
      ++yielded;
    }
    benchmark::DoNotOptimize(yielded);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_engine_pump_woken)->Arg(1000);

// Idle sessions, half of them with a deadline a minute away: a timer pass
// and the walk, as every poll runs them.
void BM_media_deadline_walk(benchmark::State& state) {
  PumpedEngine pumped(state.range(0));
  for (size_t i = 0; i < pumped.sessions.size(); i += 2) {
    pumped.sessions[i]->timer = util::Instant::from_offset(util::Duration::from_secs(60 + i));
    pumped.engine.attach_media(pumped.sessions[i]->call(), pumped.sessions[i]);
  }
  const util::Instant now = util::Instant::from_offset(util::Duration::from_secs(1));
  for (auto _ : state) {
    pumped.engine.handle_media_timers(now);
    std::optional<util::Instant> next = pumped.engine.walk_media_timers();
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_media_deadline_walk)->Arg(500)->Arg(5000);

void BM_poll_sessions_with_events(benchmark::State& state) {
  PumpedEngine pumped(state.range(0));
  const engine::MediaEvent event = engine::media_events::Stalled{util::Duration::from_millis(20)};
  const util::Instant now = util::Instant::from_offset(util::Duration::from_secs(1));
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& session : pumped.sessions) test::queue_under_lock(*session, event);
    state.ResumeTiming();
    size_t yielded = 0;
    while (!std::holds_alternative<std::monostate>(pumped.engine.next_event(pumped.agent, now))) ++yielded;
    pumped.engine.handle_media_timers(now);
    std::optional<util::Instant> next = pumped.engine.walk_media_timers();
    benchmark::DoNotOptimize(yielded);
    benchmark::DoNotOptimize(next);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_poll_sessions_with_events)->Arg(500);

}  // namespace
