// Cost of an uncontended export frame: resolve the stack handle, try-lock,
// check the clock, run an empty operation, unlock, and set the last error.
#include <benchmark/benchmark.h>

#include <array>

#include "ffi/frame.hpp"
#include "ffi/panic.hpp"

namespace {

using namespace tavrin;

// The pseudonym key stack creation would derive.
constexpr std::array<uint8_t, 32> kPseudonymKey{};

void BM_export_frame_uncontended(benchmark::State& state) {
  auto opened = ffi::open_stack(util::monotonic_now(), kPseudonymKey);
  if (!opened) {
    state.SkipWithError("no stack");
    return;
  }
  uint64_t now_ms = 0;
  for (auto _ : state) {
    ++now_ms;
    uint32_t status = ffi::run_export([&]() -> ffi::Outcome {
      return ffi::stack_frame({opened->handle, now_ms}, [](ffi::StackCall&) -> ffi::Outcome { return {}; });
    });
    benchmark::DoNotOptimize(status);
  }
  (void)ffi::close_stack(opened->handle);
}
BENCHMARK(BM_export_frame_uncontended);

void BM_handle_resolve(benchmark::State& state) {
  auto opened = ffi::open_stack(util::monotonic_now(), kPseudonymKey);
  if (!opened) {
    state.SkipWithError("no stack");
    return;
  }
  for (auto _ : state) {
    auto stack = ffi::resolve_for_export(opened->handle);
    benchmark::DoNotOptimize(stack);
  }
  (void)ffi::close_stack(opened->handle);
}
BENCHMARK(BM_handle_resolve);

}  // namespace
