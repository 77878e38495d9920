// The n-way mixer's one-pass widen-and-add against widen() and then add(),
// on each filter path the machine runs: seeded random samples at random
// levels (full scale included) over random bus sums, lengths 0 to 961 (the
// mixer passes 960), and rows of extremes; the values, the bus and the
// largest magnitude must all be the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "media/nway/bus_loops.hpp"
#include "media/resample_path.hpp"
#include "support/seeded_draws.hpp"

namespace tavrin::media::nway {
namespace {

using test_support::SeededDraws;

struct Case {
  std::vector<int16_t> samples;
  std::vector<int32_t> bus;
};

// Both forms over one case; false (with a failure) where they differ.
bool same_both_ways(const BusLoops& loops, const Case& c) {
  const size_t n = c.samples.size();
  std::vector<int32_t> plain_values(n), plain_bus = c.bus;
  const int64_t plain_largest = loops.widen(c.samples.data(), plain_values.data(), n);
  loops.add(plain_bus.data(), plain_values.data(), n);
  std::vector<int32_t> values(n, -1), bus = c.bus;
  const int64_t largest = loops.widen_add(c.samples.data(), values.data(), bus.data(), n);
  EXPECT_EQ(largest, plain_largest) << "length " << n;
  EXPECT_EQ(values, plain_values) << "length " << n;
  EXPECT_EQ(bus, plain_bus) << "length " << n;
  return largest == plain_largest && values == plain_values && bus == plain_bus;
}

TEST(NwayBusLoops, WidenAndAddInOnePassMatchesTheTwoPasses) {
  const uint64_t seed = SeededDraws::announce_seed(0x6275736c6f6f7073ull);
  const ResamplePath chosen = resample_path();
  size_t paths = 0, cases = 0, matched = 0;
  for (const ResamplePath path : {ResamplePath::Portable, ResamplePath::Avx512}) {
    if (!set_resample_path(path)) continue;
    SCOPED_TRACE(testing::Message() << resample_path_name(path) << ", seed " << seed);
    ++paths;
    const BusLoops& loops = bus_loops();
    SeededDraws draws(seed);
    std::vector<Case> all;
    // Extremes: full scale both ways (the largest magnitude 32768), zeros,
    // and a bus near both ends of 32 bits that the samples move back inwards.
    all.push_back({std::vector<int16_t>(960, -32768), std::vector<int32_t>(960, 2147483647)});
    all.push_back({std::vector<int16_t>(960, 32767), std::vector<int32_t>(960, -2147483647 - 1)});
    all.push_back({std::vector<int16_t>(960, 0), std::vector<int32_t>(960, 12345)});
    all.push_back({{}, {}});
    for (int i = 0; i < 200; ++i) {
      const size_t n = i < 100 ? 960 : draws.below(962);
      // Samples in [-level, level), up to full scale.
      const int64_t level = int64_t{1} << draws.below(16);
      Case c{std::vector<int16_t>(n), std::vector<int32_t>(n)};
      for (size_t k = 0; k < n; ++k) {
        c.samples[k] = static_cast<int16_t>(static_cast<int64_t>(draws.below(2 * level)) - level);
        // Bus sums that the sample cannot carry past 32 bits.
        c.bus[k] = static_cast<int32_t>(static_cast<int64_t>(draws.below(4294901760ull)) - 2147450880);
      }
      all.push_back(std::move(c));
    }
    for (const Case& c : all) {
      ++cases;
      if (same_both_ways(loops, c)) ++matched;
    }
  }
  ASSERT_TRUE(set_resample_path(chosen));
  EXPECT_GE(paths, 1u);
  EXPECT_EQ(cases, paths * 204);
  EXPECT_EQ(matched, cases);
}

}  // namespace
}  // namespace tavrin::media::nway
