// PathChoice: which of several equivalent code paths runs, chosen at run time.
// The first use takes the fastest path the CPU runs; tests and benchmarks may
// then hold it to another one. Every path computes the same results, so two
// threads racing over the first choice is harmless.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavrin::util {

template <typename Path>
class PathChoice {
 public:
  // The path in force; `fastest` names it on the first use.
  Path current(Path (*fastest)()) {
    uint8_t value = chosen_.load(std::memory_order_relaxed);
    if (value == 0) {
      value = encode(fastest());
      uint8_t expected = 0;
      if (!chosen_.compare_exchange_strong(expected, value, std::memory_order_relaxed)) value = expected;
    }
    return static_cast<Path>(value - 1);
  }

  // Holds every later use to `path`; the caller checked that the CPU runs it.
  void hold(Path path) { chosen_.store(encode(path), std::memory_order_relaxed); }

 private:
  static uint8_t encode(Path path) { return static_cast<uint8_t>(1 + static_cast<uint8_t>(path)); }

  // 0 until the first use; then 1 + the path in force.
  std::atomic<uint8_t> chosen_{0};
};

}  // namespace tavrin::util
