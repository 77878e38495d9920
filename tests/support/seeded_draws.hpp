// SeededDraws: the numbers of the randomized tests, drawn from the library's
// own seeded generator so that a failing run repeats exactly from its seed.
// The seed is TAVRIN_TEST_SEED when that is set, else the test's fixed value;
// tests print it (SCOPED_TRACE or a message) so a failure names it.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/endpoint/seeded_rng.hpp"

namespace tavrin::test_support {

class SeededDraws {
 public:
  explicit SeededDraws(uint64_t seed) : rng_(seed_bytes(seed), /*forward_erasure=*/false) {}

  static uint64_t seed_or_environment(uint64_t fallback) {
    const char* text = std::getenv("TAVRIN_TEST_SEED");
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtoull(text, nullptr, 0);
  }

  // The seed, as above, printed so that a failing run can be repeated.
  static uint64_t announce_seed(uint64_t fallback) {
    const uint64_t seed = seed_or_environment(fallback);
    std::printf("[ seed     ] %llu (TAVRIN_TEST_SEED=%llu repeats this run)\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(seed));
    return seed;
  }

  uint64_t next() {
    if (used_ == block_.size()) {
      block_ = rng_.next_block();
      used_ = 0;
    }
    uint64_t value = 0;
    std::memcpy(&value, block_.data() + used_, sizeof value);
    used_ += sizeof value;
    return value;
  }
  // Uniform enough in [0, n) for test scenarios; 0 when n is 0.
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
  // In [low, high], both included.
  uint64_t between(uint64_t low, uint64_t high) { return low + below(high - low + 1); }
  bool percent(unsigned chance) { return below(100) < chance; }

 private:
  static std::array<uint8_t, endpoint::SeededRng::kSeedSize> seed_bytes(uint64_t seed) {
    std::array<uint8_t, endpoint::SeededRng::kSeedSize> bytes{};
    for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(seed >> (8 * i));
    return bytes;
  }

  endpoint::SeededRng rng_;
  endpoint::SeededRng::Block block_{};
  size_t used_ = endpoint::SeededRng::kBlockSize;
};

}  // namespace tavrin::test_support
