// The speech detector: its rules on crafted blocks, and its decisions on a
// synthetic conversation of voiced syllables, fricatives, pauses and
// background noise.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "media/speech_detector.hpp"
#include "media/speech_detector_path.hpp"
#include "signals.hpp"

namespace tavrin::media {
namespace {

// A block of n positive samples (so no zero crossings) whose mean energy,
// by integer division, is exactly e: a mix of two neighbouring values.
std::vector<int16_t> block_with_energy(int64_t e, size_t n = 160) {
  const auto a = static_cast<int64_t>(std::floor(std::sqrt(double(e))));
  const auto total = static_cast<int64_t>(n) * e;
  const int64_t base = static_cast<int64_t>(n) * a * a;
  const int64_t bigger = (total - base + 2 * a) / (2 * a + 1);  // samples of a + 1
  std::vector<int16_t> out(n, static_cast<int16_t>(a));
  for (int64_t i = 0; i < bigger; ++i) out[static_cast<size_t>(i)] = static_cast<int16_t>(a + 1);
  int64_t sum = 0;
  for (int16_t v : out) sum += int64_t{v} * v;
  EXPECT_EQ(sum / static_cast<int64_t>(n), e) << "test block of energy " << e;
  return out;
}

// A steady background: mains hum with a little hiss, as a quiet room with
// equipment running has it.
std::vector<int16_t> room_noise(size_t count, uint64_t seed) {
  const auto hum = codec_test::sine(count, 100.0, 8000.0, 40.0);
  const auto hiss = codec_test::noise(count, 10, seed);
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>(hum[i] + hiss[i]);
  return out;
}

TEST(SpeechDetector, ShortBlocksAreNotSilentAndChangeNothing) {
  SpeechDetector d(0);
  const std::vector<int16_t> one = {0};
  EXPECT_FALSE(d.process(one).silent);
  EXPECT_FALSE(d.process({}).silent);
  EXPECT_EQ(d.floor(), 0);
}

// Full-scale samples of alternating sign: every square near 2^30, their sum
// past 32 bits, and a crossing between every pair. The first loud block
// sets the floor to its mean energy, 80 * (32768^2 + 32767^2) / 160 rounded
// down.
TEST(SpeechDetector, FullScaleBlocksKeepTheirWholeEnergy) {
  SpeechDetector d(0);
  std::vector<int16_t> block(160);
  for (size_t i = 0; i < block.size(); ++i) block[i] = i % 2 == 0 ? int16_t{-32768} : int16_t{32767};
  EXPECT_FALSE(d.process(block).silent);
  EXPECT_EQ(d.floor(), 1073709056);
}

TEST(SpeechDetector, ZerosAreNeverSpeech) {
  SpeechDetector d(0);
  const std::vector<int16_t> zeros(160, 0);
  for (int i = 0; i < 5; ++i) {
    const auto decision = d.process(zeros);
    EXPECT_TRUE(decision.silent);
    EXPECT_EQ(decision.floor, 25);
  }
}

TEST(SpeechDetector, SpeechAtOneAndAHalfTimesTheFloor) {
  for (auto [energy, speech] : {std::pair{37, false}, {38, true}, {1000, true}}) {
    SpeechDetector d(0);
    d.process(std::vector<int16_t>(160, 0));  // floor 25: speech from 2E >= 75
    EXPECT_EQ(d.process(block_with_energy(energy)).silent, !speech) << "energy " << energy;
  }
}

TEST(SpeechDetector, NoisyBlocksAboveTheFloorAreSpeech) {
  SpeechDetector d(0);
  for (int i = 0; i < 3; ++i) d.process(block_with_energy(1000));  // floor 1000
  // Energy 1100: below 1.5 x floor, but a crossing every sample.
  std::vector<int16_t> hiss(160);
  for (size_t i = 0; i < 160; ++i) hiss[i] = i % 2 ? 33 : -33;  // 1089
  EXPECT_FALSE(d.process(hiss).silent);
  // The same energy without the crossings is silence.
  EXPECT_TRUE(d.process(block_with_energy(1089)).silent);
}

TEST(SpeechDetector, HangoverKeepsSpeechOpen) {
  SpeechDetector d(1600);
  const std::vector<int16_t> quiet(160, 0);
  d.process(quiet);
  ASSERT_FALSE(d.process(block_with_energy(10000)).silent);
  for (int i = 1; i <= 9; ++i) EXPECT_FALSE(d.process(quiet).silent) << "block " << i << " after speech";
  EXPECT_TRUE(d.process(quiet).silent) << "the tenth";
}

TEST(SpeechDetector, FloorFallsFastRisesSlowlyNeverBelow25) {
  SpeechDetector d(0);
  EXPECT_FALSE(d.process(block_with_energy(1000)).silent);  // the first loud block sets the floor
  EXPECT_EQ(d.floor(), 1000);
  const std::vector<int16_t> zeros(160, 0);
  EXPECT_EQ(d.process(zeros).floor, 875);
  EXPECT_EQ(d.process(zeros).floor, 766);
  int64_t previous = 766;
  for (int i = 0; i < 100; ++i) {
    const auto decision = d.process(zeros);
    EXPECT_TRUE(decision.silent);
    EXPECT_GE(decision.floor, 25);
    EXPECT_LE(decision.floor, previous);
    previous = decision.floor;
  }
  EXPECT_EQ(previous, 25);
  // Rising: by a 32nd of the difference, at least one.
  const auto up = d.process(block_with_energy(36));  // 72 < 75: silent, above the floor
  EXPECT_TRUE(up.silent);
  EXPECT_EQ(up.floor, 26);
}

// A conversation: a steady background, a voiced syllable, a pause, a fricative,
// another syllable, a long pause. With a 200 ms hangover at 8 kHz.
TEST(SpeechDetector, SyntheticConversation) {
  constexpr size_t kBlock = 160;
  constexpr double kRate = 8000.0;
  struct Segment {
    const char* what;
    std::vector<int16_t> samples;
    bool speech;
  };
  const auto background = [](size_t blocks, uint64_t seed) { return room_noise(blocks * kBlock, seed); };
  const auto syllable = [&](size_t blocks, uint64_t seed) {
    auto v = codec_test::voiced(blocks * kBlock, kRate, 9000.0);
    const auto n = room_noise(v.size(), seed);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int16_t>(v[i] + n[i]);
    return v;
  };
  const auto fricative = [](size_t blocks, uint64_t seed) { return codec_test::noise(blocks * kBlock, 400, seed); };
  const std::vector<Segment> segments = {
      {"background", background(20, 1), false}, {"syllable", syllable(15, 2), true},
      {"pause", background(30, 3), false},      {"fricative", fricative(6, 4), true},
      {"syllable", syllable(20, 5), true},      {"long pause", background(40, 6), false},
  };
  SpeechDetector d(static_cast<uint32_t>(kRate / 5));  // 200 ms: 1600 samples
  bool first = true;
  for (const auto& segment : segments) {
    SCOPED_TRACE(segment.what);
    // Nine blocks of non-speech after speech stay open (the hangover); the
    // very first block counts as speech, since there is no floor yet to
    // compare it with, so the opening background stays open one block more.
    const size_t open = first ? 10 : 9;
    first = false;
    const size_t blocks = segment.samples.size() / kBlock;
    size_t silent = 0;
    for (size_t b = 0; b < blocks; ++b) {
      const auto decision = d.process(std::span(segment.samples).subspan(b * kBlock, kBlock));
      if (segment.speech) {
        EXPECT_FALSE(decision.silent) << "block " << b;
      } else {
        EXPECT_EQ(decision.silent, b >= open) << "block " << b;
      }
      silent += decision.silent ? 1 : 0;
    }
    if (!segment.speech) {
      EXPECT_EQ(silent, blocks - open);
    }
  }
  // The floor has settled near the background noise's energy.
  const auto tail = segments.back().samples;
  const double background_energy = codec_test::rms(tail) * codec_test::rms(tail);
  EXPECT_NEAR(double(d.floor()), background_energy, background_energy * 0.3);
}

// The block measure on each path this CPU runs against its definition
// written out here: the sum of squares in 64 bits and the count of neighbours
// whose product is negative. Blocks: every length 0 to 70 of seeded noise at
// full scale (so every split into blocks of 16 and a tail), runs of -32768
// against 32767 and against zeros, and one block of 600,001 samples of
// alternating sign, whose 600,000 crossings pass what a 16-bit count holds.
class SpeechMeasureOnPath : public ::testing::TestWithParam<SpeechPath> {
 protected:
  void SetUp() override {
    if (!speech_path_supported(GetParam())) GTEST_SKIP() << "this CPU does not run the path";
    ASSERT_TRUE(set_speech_path(GetParam()));
  }
  void TearDown() override { set_speech_path(before_); }

 private:
  SpeechPath before_ = speech_path();
};

INSTANTIATE_TEST_SUITE_P(Paths, SpeechMeasureOnPath, ::testing::Values(SpeechPath::Portable, SpeechPath::Avx2),
                         [](const auto& info) { return info.param == SpeechPath::Avx2 ? "Avx2" : "Portable"; });

TEST_P(SpeechMeasureOnPath, MatchesTheDefinition) {
  std::vector<std::vector<int16_t>> blocks;
  for (size_t n = 0; n <= 70; ++n) blocks.push_back(codec_test::noise(n, 32768, 0x5eed + n));
  std::vector<int16_t> extremes;
  for (int i = 0; i < 50; ++i) extremes.push_back(i % 3 == 0 ? int16_t{-32768} : i % 3 == 1 ? int16_t{32767} : int16_t{0});
  blocks.push_back(extremes);
  blocks.push_back(std::vector<int16_t>(48, -32768));
  std::vector<int16_t> alternating(600001);
  for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 == 0 ? int16_t{-32768} : int16_t{32767};
  blocks.push_back(alternating);

  size_t checked = 0;
  uint64_t crossings_seen = 0;
  for (const auto& block : blocks) {
    uint64_t energy = 0;
    uint64_t crossings = 0;
    for (size_t i = 0; i < block.size(); ++i) {
      energy += static_cast<uint64_t>(int64_t{block[i]} * block[i]);
      if (i + 1 < block.size() && int64_t{block[i]} * block[i + 1] < 0) ++crossings;
    }
    const detail::BlockMeasure measure = detail::measure_block(block);
    EXPECT_EQ(measure.energy_sum, energy) << "block of " << block.size();
    EXPECT_EQ(measure.crossings, crossings) << "block of " << block.size();
    crossings_seen += crossings;
    ++checked;
  }
  EXPECT_EQ(checked, 74u);
  // The last block alone crosses 600,000 times; the noise adds about half its pairs.
  EXPECT_GT(crossings_seen, 600000u + 1000u);
  EXPECT_EQ(detail::measure_block(alternating).crossings, 600000u);
}

}  // namespace
}  // namespace tavrin::media
