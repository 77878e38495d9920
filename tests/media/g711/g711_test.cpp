// G.711 against its fixed values and against spandsp's coder, over every code
// word and every 16-bit sample, on each path of whole-buffer conversion this
// CPU runs (the portable loops and the AVX2 ones).
#include "media/g711.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "media/g711_path.hpp"

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
}

namespace tavrin::media {
namespace {

// spandsp's library coder, one sample or code word at a time.
class SpandspCoder {
 public:
  explicit SpandspCoder(int law) : state_(g711_init(nullptr, law)) {}
  ~SpandspCoder() { g711_free(state_); }
  SpandspCoder(const SpandspCoder&) = delete;
  SpandspCoder& operator=(const SpandspCoder&) = delete;

  uint8_t encode(int16_t sample) {
    uint8_t code = 0;
    g711_encode(state_, &code, &sample, 1);
    return code;
  }
  int16_t decode(uint8_t code) {
    int16_t sample = 0;
    g711_decode(state_, &sample, &code, 1);
    return sample;
  }

 private:
  g711_state_t* state_;
};

TEST(G711, FixedValues) {
  struct Case {
    G711Law law;
    int16_t sample;
    uint8_t code;
  };
  const Case encodes[] = {
      {G711Law::ALaw, 0, 0xD5},      {G711Law::ALaw, -1, 0x55},      {G711Law::ALaw, 32767, 0xAA},
      {G711Law::ALaw, -32768, 0x2A}, {G711Law::MuLaw, 0, 0xFF},      {G711Law::MuLaw, -1, 0x7F},
      {G711Law::MuLaw, 32767, 0x80}, {G711Law::MuLaw, -32768, 0x00},
  };
  for (const Case& c : encodes) {
    uint8_t code = 0;
    ASSERT_EQ(g711_encode(c.law, std::span<const int16_t>(&c.sample, 1), std::span<uint8_t>(&code, 1)), 1u);
    EXPECT_EQ(code, c.code) << "law " << int(c.law) << " sample " << c.sample;
  }
  const Case decodes[] = {
      {G711Law::ALaw, 8, 0xD5},       {G711Law::ALaw, -8, 0x55},      {G711Law::MuLaw, 0, 0xFF},
      {G711Law::MuLaw, 0, 0x7F},      {G711Law::MuLaw, 32124, 0x80},  {G711Law::MuLaw, -32124, 0x00},
      {G711Law::ALaw, 32256, 0xAA},
  };
  for (const Case& c : decodes) {
    int16_t sample = 1;
    ASSERT_EQ(g711_decode(c.law, std::span<const uint8_t>(&c.code, 1), std::span<int16_t>(&sample, 1)), 1u);
    EXPECT_EQ(sample, c.sample) << "law " << int(c.law) << " code " << int(c.code);
  }
}

// Runs a test on one path of whole-buffer conversion; a path this CPU cannot
// run is skipped, and the path found in force is put back afterwards.
class G711OnPath : public ::testing::TestWithParam<G711Path> {
 protected:
  void SetUp() override {
    if (!g711_path_supported(GetParam())) GTEST_SKIP() << "this CPU does not run the path";
    ASSERT_TRUE(set_g711_path(GetParam()));
  }
  void TearDown() override { set_g711_path(before_); }

 private:
  G711Path before_ = g711_path();
};

INSTANTIATE_TEST_SUITE_P(Paths, G711OnPath, ::testing::Values(G711Path::Portable, G711Path::Avx2),
                         [](const auto& info) { return info.param == G711Path::Avx2 ? "Avx2" : "Portable"; });

// Every code word, as one buffer and again from every start offset 0 to 16 so
// that each lands both inside a block of 16 and in the tail after the last.
TEST_P(G711OnPath, DecodersAgreeWithSpandspOverEveryCodeWord) {
  SpandspCoder alaw(G711_ALAW);
  SpandspCoder ulaw(G711_ULAW);
  std::array<uint8_t, 256> codes{};
  for (unsigned i = 0; i < 256; ++i) codes[i] = static_cast<uint8_t>(i);
  std::array<int16_t, 256> ours_a{}, ours_u{};
  ASSERT_EQ(g711_decode(G711Law::ALaw, codes, ours_a), 256u);
  ASSERT_EQ(g711_decode(G711Law::MuLaw, codes, ours_u), 256u);
  for (unsigned i = 0; i < 256; ++i) {
    EXPECT_EQ(ours_a[i], alaw.decode(codes[i])) << "A-law code " << i;
    EXPECT_EQ(ours_u[i], ulaw.decode(codes[i])) << "mu-law code " << i;
  }
  size_t compared = 0;
  for (size_t start = 0; start <= 16; ++start) {
    const auto part = std::span<const uint8_t>(codes).subspan(start);
    std::array<int16_t, 256> part_a{}, part_u{};
    ASSERT_EQ(g711_decode(G711Law::ALaw, part, part_a), part.size());
    ASSERT_EQ(g711_decode(G711Law::MuLaw, part, part_u), part.size());
    for (size_t i = 0; i < part.size(); ++i, ++compared) {
      EXPECT_EQ(part_a[i], ours_a[start + i]) << "A-law code " << start + i << " from offset " << start;
      EXPECT_EQ(part_u[i], ours_u[start + i]) << "mu-law code " << start + i << " from offset " << start;
    }
  }
  EXPECT_EQ(compared, 17u * 256 - 136);
}

// The negative samples where our A-law encoder departs from spandsp, whose
// encoder quantises the one's complement |x| - 1: every x < 0 whose magnitude
// m = -x (m <= 32767) is a non-zero multiple of its segment's quantisation step,
// the step being 16 below 512 and m's highest power of two / 16 above.
bool in_alaw_departure_set(int32_t x) {
  if (x >= 0 || x == -32768) return false;
  const auto m = static_cast<uint32_t>(-x);
  const uint32_t step = std::max<uint32_t>(16, std::bit_floor(m) / 16);
  return m % step == 0;
}

TEST_P(G711OnPath, EncodersAgreeWithSpandspOverEverySampleSaveTheNamedALawSet) {
  SpandspCoder alaw(G711_ALAW);
  SpandspCoder ulaw(G711_ULAW);
  std::vector<int16_t> samples(65536);
  for (int32_t x = -32768; x <= 32767; ++x) samples[static_cast<size_t>(x + 32768)] = static_cast<int16_t>(x);
  // Whole-buffer encoding works on blocks of samples and finishes the rest one
  // at a time: encode the first sample alone and the rest as an odd-length
  // buffer, so both parts meet every kind of sample.
  std::vector<uint8_t> ours_a(65536), ours_u(65536);
  ASSERT_EQ(g711_encode(G711Law::ALaw, samples, ours_a), 65536u);
  ASSERT_EQ(g711_encode(G711Law::MuLaw, samples, ours_u), 65536u);
  std::vector<uint8_t> odd_a(65536), odd_u(65536);
  const auto rest = std::span<const int16_t>(samples).subspan(1);
  ASSERT_EQ(g711_encode(G711Law::ALaw, rest, std::span(odd_a).subspan(1)), 65535u);
  ASSERT_EQ(g711_encode(G711Law::MuLaw, rest, std::span(odd_u).subspan(1)), 65535u);

  size_t departures = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const int16_t x = samples[i];
    EXPECT_EQ(ours_u[i], ulaw.encode(x)) << "mu-law sample " << x;
    EXPECT_EQ(mulaw_encode_sample(x), ours_u[i]) << "mu-law sample " << x;
    EXPECT_EQ(alaw_encode_sample(x), ours_a[i]) << "A-law sample " << x;
    if (i > 0) {
      EXPECT_EQ(odd_u[i], ours_u[i]) << "mu-law sample " << x;
      EXPECT_EQ(odd_a[i], ours_a[i]) << "A-law sample " << x;
    }
    if (in_alaw_departure_set(x)) {
      ++departures;
      // One step higher: what spandsp gives for the magnitude |x|, that is for x - 1.
      EXPECT_NE(ours_a[i], alaw.encode(x)) << "A-law sample " << x;
      EXPECT_EQ(ours_a[i], alaw.encode(static_cast<int16_t>(x - 1))) << "A-law sample " << x;
    } else {
      EXPECT_EQ(ours_a[i], alaw.encode(x)) << "A-law sample " << x;
    }
  }
  // 31 multiples of 16 below 512, then 16 per segment for segments 2 to 7.
  EXPECT_EQ(departures, 127u);
}

TEST_P(G711OnPath, ConvertsWhatBothBuffersHold) {
  std::array<uint8_t, 4> codes{0xD5, 0x55, 0xFF, 0x00};
  std::array<int16_t, 2> short_out{};
  EXPECT_EQ(g711_decode(G711Law::ALaw, codes, short_out), 2u);
  EXPECT_EQ(short_out[0], 8);
  EXPECT_EQ(short_out[1], -8);
  EXPECT_EQ(g711_decode(G711Law::MuLaw, std::span<const uint8_t>(), short_out), 0u);
  std::array<int16_t, 3> samples{0, -1, 5};
  std::array<uint8_t, 2> out{};
  EXPECT_EQ(g711_encode(G711Law::MuLaw, samples, out), 2u);
  EXPECT_EQ(g711_encode(G711Law::MuLaw, std::span<const int16_t>(), out), 0u);
}

TEST(G711, AnyNonZeroLawIsALaw) {
  const uint8_t code = 0xD5;
  int16_t sample = 0;
  g711_decode(static_cast<G711Law>(7), std::span<const uint8_t>(&code, 1), std::span<int16_t>(&sample, 1));
  EXPECT_EQ(sample, 8);
}

}  // namespace
}  // namespace tavrin::media
