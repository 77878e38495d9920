// The cost of the engine's pump: a pump over idle media sessions, which
// must not grow with their number (sessions announce themselves on the wake
// list; nothing walks the idle ones), and a pump of 1,000 sessions that each
// queued one event (each iteration queues the events under the sessions'
// locks, as the sessions' own threads do, and drains them all). No peer
// library pumps a SIP stack's media this way, so these cases stand alone.
#include <benchmark/benchmark.h>

#include <memory>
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

}  // namespace
