// How long a call with ICE takes to choose its path: two stacks through
// tavrin.h alone on the in-memory link of the media tests (host candidates
// only, addresses of 192.0.2.0/24, time stepped 5 ms at a time), alice
// offering full ICE, bob answering with full ICE. Each iteration builds both
// stacks and places the call untimed, then times bob's answer up to the
// moment both ends have "media path chosen". The counter "path_ms" is the
// stacks' own time from the answer to that moment (the checks' pacing and
// round trips as the agents run them, not the machine's speed): the aim is
// under 200 ms. The iteration time is the CPU the two stacks spend on it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>

#include "support/media_call_pair.hpp"

namespace {

using namespace tavrin::test;

constexpr uint64_t kStepMs = 5;
constexpr int kMaxSteps = 1000;

bool chosen(const MediaEnd& end) { return end.count(TAVRIN_EVENT_KIND_MEDIA_PATH_CHOSEN) > 0; }

void BM_ice_call_setup(benchmark::State& state) {
  double path_ms = 0;
  // Each iteration's stacks go at the start of the next, untimed.
  std::optional<MediaCallPair> held;
  for (auto _ : state) {
    state.PauseTiming();
    held.reset();
    MediaCallPair& pair = held.emplace();
    pair.alice = MediaEnd{"alice", "192.0.2.10:5070", "192.0.2.10:40000", "192.0.2.10:40001", "192.0.2.10:40010"};
    pair.bob = MediaEnd{"bob", "192.0.2.20:5090", "192.0.2.20:50000", "192.0.2.20:50001", "192.0.2.20:50010"};
    pair.alice.ice = pair.bob.ice = TAVRIN_ICE_REQUIRED;
    const CallShape shape{.codec = "PCMU"};
    bool ready = pair.create() && pair.place(shape, pair.alice.media, &pair.alice.call);
    for (int k = 0; ready && k < kMaxSteps && pair.bob.count(TAVRIN_EVENT_KIND_INCOMING_CALL) == 0; ++k) {
      ready = pair.step(kStepMs);
    }
    if (!ready || pair.bob.count(TAVRIN_EVENT_KIND_INCOMING_CALL) == 0) {
      state.SkipWithError(("the call did not arrive: " + pair.failure).c_str());
      return;
    }
    for (const PairEvent& event : pair.bob.events) {
      if (event.kind == TAVRIN_EVENT_KIND_INCOMING_CALL) pair.bob.call = event.call;
    }
    state.ResumeTiming();

    const uint64_t answered = pair.now_ms;
    bool ok = pair.answer(pair.bob.call, shape, pair.bob.media);
    tavrin_handle_t alice = TAVRIN_HANDLE_NONE, bob = TAVRIN_HANDLE_NONE;
    for (int k = 0; ok && k < kMaxSteps && !(chosen(pair.alice) && chosen(pair.bob)); ++k) {
      ok = pair.step(kStepMs);
      if (alice == TAVRIN_HANDLE_NONE && pair.alice.count(TAVRIN_EVENT_KIND_MEDIA_STARTED) > 0) {
        ok = ok && tavrin_call_media(pair.alice.stack, pair.alice.call, &alice) == TAVRIN_STATUS_OK;
      }
      if (bob == TAVRIN_HANDLE_NONE && pair.bob.count(TAVRIN_EVENT_KIND_MEDIA_STARTED) > 0) {
        ok = ok && tavrin_call_media(pair.bob.stack, pair.bob.call, &bob) == TAVRIN_STATUS_OK;
      }
      if (ok && alice != TAVRIN_HANDLE_NONE && bob != TAVRIN_HANDLE_NONE) {
        ok = pair.carry_transmits(pair.alice, alice, bob) && pair.carry_transmits(pair.bob, bob, alice);
      }
    }
    const bool done = ok && chosen(pair.alice) && chosen(pair.bob);
    path_ms += static_cast<double>(pair.now_ms - answered);

    state.PauseTiming();
    for (tavrin_handle_t media : {alice, bob}) {
      if (media != TAVRIN_HANDLE_NONE) tavrin_media_release(media);
    }
    if (!done) {
      state.SkipWithError(("no path was chosen: " + pair.failure).c_str());
      return;
    }
    state.ResumeTiming();
  }
  state.counters["path_ms"] = benchmark::Counter(path_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ice_call_setup)->Name("BM_ice_call_setup/tavrin")->Unit(benchmark::kMillisecond);

}  // namespace
