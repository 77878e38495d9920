// For benchmarks: counts the allocations made while a benchmark loop runs and
// reports them per iteration as the counter "allocations" (the loop's own
// bookkeeping allocates nothing). The program links the counting operator new
// of allocation_counter.cpp.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "support/allocation_counter.hpp"

namespace tavrin::test {

class AllocationReport {
 public:
  explicit AllocationReport(benchmark::State& state) : state_(state), start_(allocations_on_this_thread()) {}
  ~AllocationReport() {
    const auto made = allocations_on_this_thread() - start_;
    state_.counters["allocations"] = benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
  }
  AllocationReport(const AllocationReport&) = delete;
  AllocationReport& operator=(const AllocationReport&) = delete;

 private:
  benchmark::State& state_;
  uint64_t start_;
};

}  // namespace tavrin::test
