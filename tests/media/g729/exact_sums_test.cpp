// The filters take plain sums where magnitudes bound them inside 32 bits and
// the saturating operator steps elsewhere. These tests hold each against a
// model written with the saturating operators only, step for step, on
// ordinary signals and on signals at full scale where the steps saturate.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <vector>

#include "media/g729/basic_ops.hpp"
#include "media/g729/toolkit.hpp"

namespace tavrin::media::g729 {
namespace {

// Returns whether any step of the whole run clipped: one flag is handed to each operator and not
// reset between samples. The outputs are appended to a copy of the ten memory samples, so the
// first outputs find their history in the same vector as the later ones.
bool model_synthesis(const std::array<int16_t, 11>& a, const std::vector<int16_t>& x,
                     const std::array<int16_t, 10>& memory, std::vector<int16_t>& y) {
  bool saturated = false;
  std::vector<int16_t> all(memory.begin(), memory.end());
  for (int16_t input : x) {
    int32_t s = l_mult(input, a[0], saturated);
    // all[size - j] is the output j samples back, so memory must hold its newest sample last. The
    // terms go in one at a time in this order because a clipped partial sum makes the result
    // depend on the order.
    for (int j = 1; j <= 10; ++j) s = l_msu(s, a[j], all[all.size() - j], saturated);
    // Undoes the scale of the coefficients, where 4096 is 1.0: input 100 gives 2 * 100 * 4096 =
    // 819200, and shifted by 3 that is 100 * 65536, which rounds back to 100.
    s = l_shl(s, 3, saturated);
    all.push_back(round16(s, saturated));
  }
  y.assign(all.begin() + 10, all.end());
  return saturated;
}

std::array<int16_t, 40> model_residual(const std::array<int16_t, 11>& a, const std::vector<int16_t>& x, int start) {
  std::array<int16_t, 40> y;
  for (int i = 0; i < 40; ++i) {
    int32_t s = 0;
    for (int j = 0; j <= 10; ++j) {
      // Samples outside x count as zero, on both sides: start 0 reaches back to k = -10, and start
      // 12 runs to k = 51 in a slice of 50.
      const int k = start + i - j;
      s = l_mac(s, a[j], k >= 0 && k < static_cast<int>(x.size()) ? x[k] : int16_t{0});
    }
    y[i] = round16(l_shl(s, 3));
  }
  return y;
}

// Works in place and strictly in sample order. With a short delay the forward arm reads samples
// this call has already written: at delay 40 and fraction 0, j = 30 reads at[0].
void model_adaptive(int16_t* at, int delay, int fraction, int length) {
  const int16_t* x0 = at - delay;
  int phase = -fraction;
  // Keeps the phase in 0..2 by stepping one sample further back: fraction 1 becomes phase 2 from
  // delay + 1, while fraction -1 is phase 1 from the delay itself.
  if (phase < 0) {
    phase += 3;
    --x0;
  }
  for (int j = 0; j < length; ++j) {
    int32_t s = 0;
    for (int i = 0; i < 10; ++i) {
      // One arm runs back from x0[j], the other forward from x0[j + 1]. With the phase in 0..2 the
      // table index stays within 0..30.
      s = l_mac(s, x0[j - i], kInter3[phase + 3 * i]);
      s = l_mac(s, x0[j + 1 + i], kInter3[3 - phase + 3 * i]);
    }
    at[j] = round16(s);
  }
}

// Signals from quiet to beyond what the plain sums allow.
int16_t sample(std::mt19937& rng, int level) {
  switch (level) {
    case 0: return static_cast<int16_t>(static_cast<int>(rng() % 2001) - 1000);
    case 1: return static_cast<int16_t>(static_cast<int>(rng() % 20001) - 10000);
    // About a third of the samples sit at one of the two extremes; the rest take any 16-bit value.
    default: return rng() % 3 == 0 ? (rng() % 2 ? kMax16 : kMin16) : static_cast<int16_t>(rng());
  }
}

std::array<int16_t, 11> filter(std::mt19937& rng, int level) {
  std::array<int16_t, 11> a;
  // 4096 is a leading coefficient of 1.0. At level 2 about one filter in four gets -32768 instead,
  // so the input product can clip too.
  a[0] = level == 2 && rng() % 4 == 0 ? kMin16 : 4096;
  for (int j = 1; j <= 10; ++j) {
    const int spread = level == 0 ? 1500 : level == 1 ? 8000 : 65536;
    // Centres the range on zero: a spread of 1500 gives -750..749, and 65536 gives exactly the
    // int16_t range, so the cast never wraps.
    a[j] = static_cast<int16_t>(static_cast<int>(rng() % spread) - spread / 2);
  }
  return a;
}

TEST(G729ExactSums, SynthesisAndResidualMatchTheSaturatingSteps) {
  std::mt19937 rng(17);
  for (int round = 0; round < 3000; ++round) {
    const int level = round % 3;
    const auto a = filter(rng, level);
    std::array<int16_t, 10> memory;
    for (auto& m : memory) m = sample(rng, level);
    // Lengths of 1 to 100 include signals shorter than the ten taps, whose outputs all still
    // depend on memory.
    std::vector<int16_t> x(1 + rng() % 100);
    for (auto& v : x) v = sample(rng, level);
    std::vector<int16_t> expected;
    const bool expected_saturated = model_synthesis(a, x, memory, expected);
    std::vector<int16_t> got(x.size());
    EXPECT_EQ(lp_synthesis(a, x, memory, got), expected_saturated) << "round " << round;
    ASSERT_EQ(got, expected) << "round " << round;

    std::vector<int16_t> slice(50);
    for (auto& v : slice) v = sample(rng, level);
    // Start 10 fits the slice exactly (samples 0 to 49); 0 and 5 lack history at the front, and 12
    // runs two samples past the end.
    for (int start : {10, 0, 5, 12}) {
      std::array<int16_t, 40> residual;
      lp_residual(a, slice, start, residual);
      ASSERT_EQ(residual, model_residual(a, slice, start)) << "round " << round << " start " << start;
    }
  }
}

TEST(G729ExactSums, AdaptiveCodebookMatchesTheSaturatingSteps) {
  std::mt19937 rng(23);
  for (int round = 0; round < 3000; ++round) {
    const int level = round % 3;
    std::array<int16_t, kExcitationLength> ours;
    for (auto& v : ours) v = sample(rng, level);
    auto model = ours;
    const int delay = kMinPitch + static_cast<int>(rng() % (kMaxPitch - kMinPitch + 1));
    const int fraction = static_cast<int>(rng() % 3) - 1;
    const int at = kExcitationHistory + (rng() % 2 == 0 ? 0 : kSubframe);
    adaptive_codebook(ours.data() + at, delay, fraction, kSubframe);
    model_adaptive(model.data() + at, delay, fraction, kSubframe);
    // Compares the whole buffer, so a write outside the subframe fails as well.
    ASSERT_EQ(ours, model) << "round " << round << " delay " << delay << " fraction " << fraction;
  }
}

TEST(G729ExactSums, ExcitationMixMatchesTheSaturatingSteps) {
  std::mt19937 rng(31);
  for (int round = 0; round < 3000; ++round) {
    const int level = round % 3;
    std::array<int16_t, 40> exc;
    std::array<int16_t, 40> code;
    for (auto& v : exc) v = sample(rng, level);
    for (auto& v : code) v = sample(rng, level);
    // Gains of any size, so that the sums fall on both sides of 2^31.
    const int16_t pitch_gain = static_cast<int16_t>(rng() >> (rng() % 16));
    const int16_t code_gain = static_cast<int16_t>(rng() >> (rng() % 16));
    std::array<int16_t, 40> model;
    // Must run before mix_excitation, which overwrites exc. A gain of 16384 is 1.0 here: 2 * 100 *
    // 16384, shifted by 1, is 100 * 65536.
    for (int i = 0; i < 40; ++i) model[i] = round16(l_shl(l_mac(l_mult(exc[i], pitch_gain), code[i], code_gain), 1));
    mix_excitation(exc, code, pitch_gain, code_gain);
    ASSERT_EQ(exc, model) << "round " << round;
  }
}

TEST(G729ExactSums, MacSumAndRoundedShift) {
  std::mt19937 rng(29);
  for (int round = 0; round < 3000; ++round) {
    const int level = round % 3;
    std::vector<int16_t> u(1 + rng() % 80);
    std::vector<int16_t> v(u.size());
    for (size_t i = 0; i < u.size(); ++i) {
      u[i] = sample(rng, level);
      v[i] = sample(rng, level);
    }
    // Every fifth round starts within 999 of the upper limit, so that even quiet signals can clip.
    const int32_t start = round % 5 == 0 ? kMax32 - static_cast<int32_t>(rng() % 1000) : static_cast<int32_t>(rng() % 100);
    int32_t expected = start;
    for (size_t i = 0; i < u.size(); ++i) expected = l_mac(expected, u[i], v[i]);
    ASSERT_EQ(l_mac_sum(start, u.data(), v.data(), static_cast<int>(u.size())), expected) << "round " << round;
    // The sum of squares, from a start of either sign (down to -2^31).
    const int32_t square_start = round % 7 == 0 ? kMin32 + static_cast<int32_t>(rng() % 1000) : start;
    int32_t squares = square_start;
    for (const int16_t value : u) squares = l_mac(squares, value, value);
    ASSERT_EQ(l_mac_sum(square_start, u.data(), u.data(), static_cast<int>(u.size())), squares) << "round " << round;
    int32_t largest = 0;
    for (const int16_t value : v) largest = std::max(largest, value == kMin16 ? 32768 : std::abs(int32_t{value}));
    ASSERT_EQ(largest_magnitude(v.data(), static_cast<int>(v.size())), largest) << "round " << round;

    const int32_t x = static_cast<int32_t>(rng());
    for (int shift = 0; shift <= 4; ++shift) ASSERT_EQ(round_shl(x, shift), round16(l_shl(x, shift))) << x << " << " << shift;
  }
  // Squares at the edges: -32768 alone (a term of 2^31 - 1, not 2^31), from
  // a negative start that it brings just below the limit; lengths around a
  // vector's eight lanes.
  struct Squares {
    int32_t start;
    std::vector<int16_t> values;
    int32_t expected;
  };
  // From -2^31 the first square gives -1, the second 2^31 - 2, and the third clips; the sum then
  // stays at the limit.
  const std::vector<int16_t> nine_extremes(9, kMin16);
  // 3 and 4 give 2 * 9 + 2 * 16 = 50. From -5, an unclipped term of 2^31 would end at kMax32 - 4,
  // one too high. The empty list must hand back its start.
  const Squares cases[] = {
      {0, {3, 4}, 50},
      {-5, {kMin16}, kMax32 - 5},
      {-5, {0, 0, 0, 0, 0, 0, 0, kMin16}, kMax32 - 5},
      {-5, {0, 0, 0, 0, 0, 0, 0, 0, kMin16}, kMax32 - 5},
      {kMin32, {kMin16}, -1},
      {kMin32, nine_extremes, kMax32},
      {1, {}, 1},
  };
  for (const Squares& c : cases) {
    EXPECT_EQ(l_mac_sum(c.start, c.values.data(), c.values.data(), static_cast<int>(c.values.size())), c.expected)
        << c.start << " with " << c.values.size() << " values";
  }
  // The largest magnitude: -32768 counts as 32768, in the lane-sized head and
  // in a tail that overlaps it.
  std::vector<int16_t> mostly_small(13, 7);
  EXPECT_EQ(largest_magnitude(mostly_small.data(), 13), 7);
  mostly_small[12] = kMin16;
  EXPECT_EQ(largest_magnitude(mostly_small.data(), 13), 32768);
  // The negative value at the end must win over the 8 at the front, which a signed maximum would
  // get wrong.
  mostly_small[12] = -9;
  mostly_small[0] = 8;
  EXPECT_EQ(largest_magnitude(mostly_small.data(), 13), 9);
  EXPECT_EQ(largest_magnitude(mostly_small.data(), 0), 0);

  // The reported saturation is that of the two steps, also where only the
  // shift or only the rounding clips.
  std::vector<int32_t> edges = {0, 1, -1, kMax32, kMin32, 0x7fff7fff, 0x7fff8000, -0x10000000, -0x10000001,
                                0x0fffefff, 0x0ffff000, 0x10000000};
  for (int i = 0; i < 2000; ++i) edges.push_back(static_cast<int32_t>(rng()));
  // At shift 3 the fixed edges part the two causes: 0x0fffefff passes both steps, 0x0ffff000
  // becomes 0x7fff8000 and clips only in the rounding, and 0x10000000 clips in the shift.
  // -0x10000000 lands exactly on -2^31 and -0x10000001 goes beyond it.
  for (const int32_t x : edges) {
    for (int shift = 0; shift <= 4; ++shift) {
      bool steps = false;
      const int16_t expected = round16(l_shl(x, shift, steps), steps);
      bool ours = false;
      ASSERT_EQ(round_shl(x, shift, ours), expected) << x << " << " << shift;
      ASSERT_EQ(ours, steps) << x << " << " << shift;
    }
  }
}

}  // namespace
}  // namespace tavrin::media::g729
