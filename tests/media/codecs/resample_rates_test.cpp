// The resampler between the rates callers use: every table it builds has
// unity gain in each phase and is, byte for byte, the table the reference
// arithmetic of data/resample_digests.py builds (compared by SHA-256), and a
// tone converted between the codec rates keeps its level, its frequency and
// a clean spectrum.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "media/resample.hpp"
#include "signals.hpp"
#include "tone_fit.hpp"

namespace tavrin::media {
namespace {

// Codec rates, the classic sound-card family and the rates between them.
constexpr uint32_t kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

struct TableDigest {
  uint32_t phases = 0;
  uint32_t taps = 0;
  std::string sha256;
};

// data/resample_table_digests.txt by rate pair.
std::map<std::pair<uint32_t, uint32_t>, TableDigest> checked_in_digests() {
  std::ifstream file(std::string(TAVRIN_TEST_DATA_DIR) + "/resample_table_digests.txt");
  EXPECT_TRUE(file.is_open());
  std::map<std::pair<uint32_t, uint32_t>, TableDigest> digests;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    uint32_t from = 0, to = 0;
    TableDigest d;
    in >> from >> to >> d.phases >> d.taps >> d.sha256;
    EXPECT_FALSE(in.fail()) << line;
    digests[{from, to}] = d;
  }
  return digests;
}

std::string table_digest(std::span<const int16_t> table) {
  crypto::Sha256State state;
  for (int16_t c : table) {
    const auto u = static_cast<uint16_t>(c);
    const uint8_t bytes[2] = {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)};
    state.update(bytes);
  }
  const auto digest = state.finish();
  return crypto::to_lower_hex(digest);
}

// Between these rates only 11025 and 32000 (1280 or 441 phases) need more
// than 65536 coefficients; every other pair is built.
bool refused(uint32_t a, uint32_t b) { return (a == 11025 && b == 32000) || (a == 32000 && b == 11025); }

TEST(ResamplerRates, EveryPhaseOfEveryTableSumsToUnity) {
  for (uint32_t in : kRates) {
    for (uint32_t out : kRates) {
      if (in == out) continue;
      SCOPED_TRACE(testing::Message() << in << " to " << out);
      const auto r = Resampler::create(in, out);
      if (refused(in, out)) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ResampleErrorKind::TableTooLarge);
        continue;
      }
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->table().size(), size_t{r->phases()} * r->taps());
      for (uint32_t j = 0; j < r->phases(); ++j) {
        int64_t sum = 0;
        for (int16_t c : r->table().subspan(size_t{j} * r->taps(), r->taps())) sum += c;
        ASSERT_EQ(sum, 32768) << "phase " << j << " of " << r->phases();
      }
    }
  }
}

TEST(ResamplerRates, TablesMatchTheCheckedInDigests) {
  const auto digests = checked_in_digests();
  size_t compared = 0;
  for (uint32_t in : kRates) {
    for (uint32_t out : kRates) {
      if (in == out || refused(in, out)) continue;
      SCOPED_TRACE(testing::Message() << in << " to " << out);
      const auto expected = digests.find({in, out});
      ASSERT_NE(expected, digests.end()) << "no digest checked in";
      const auto r = Resampler::create(in, out);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->phases(), expected->second.phases);
      EXPECT_EQ(r->taps(), expected->second.taps);
      EXPECT_EQ(table_digest(r->table()), expected->second.sha256);
      ++compared;
    }
  }
  EXPECT_EQ(compared, digests.size());
  EXPECT_EQ(compared, 70u);
}

// A 1 kHz tone at -6 dBFS through every conversion between 8, 16 and 48 kHz,
// in 20 ms frames. Measured over one second after a 100 ms settling time:
// - level within 0.02 dB of the input's;
// - frequency 1000 Hz within 0.001 Hz (from the phase drift between the two
//   halves of the second: the rate ratio is exact, so any drift is a fault);
// - SNR (the fitted tone over the residue: images, aliases, rounding) of at
//   least 75 dB; measured 80.5 dB (8 to 16 kHz), 83.4 dB (8 to 48), 93.5 dB
//   (16 to 48), 93.9 dB (16 to 8), 97.6 dB (48 to 16) and 99.8 dB (48 to 8),
//   up-sampling being limited by the images the filter leaves;
// - phase: the filter adds no delay, so the output tone has the input's phase.
TEST(ResamplerRates, ToneKeepsLevelFrequencyAndSnrBetweenCodecRates) {
  constexpr double kAmplitude = 16384.0;
  const std::pair<uint32_t, uint32_t> pairs[] = {{8000, 16000}, {16000, 8000}, {8000, 48000},
                                                 {48000, 8000}, {16000, 48000}, {48000, 16000}};
  for (const auto& [in, out] : pairs) {
    SCOPED_TRACE(testing::Message() << in << " to " << out);
    auto r = Resampler::create(in, out);
    ASSERT_TRUE(r.has_value());
    const auto input = codec_test::sine(in * 12 / 10, 1000.0, in, kAmplitude);
    const size_t frame = in / 50;
    std::vector<int16_t> output, piece(r->max_output(frame));
    for (size_t at = 0; at + frame <= input.size(); at += frame) {
      const auto n = r->process(std::span(input).subspan(at, frame), piece);
      ASSERT_TRUE(n.has_value());
      output.insert(output.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(*n));
    }
    const size_t settle = out / 10;
    ASSERT_GE(output.size(), settle + out);
    const auto second = std::span<const int16_t>(output).subspan(settle, out);

    const codec_test::ToneFit whole = codec_test::fit_tone(second, 1000.0, out, settle);
    const codec_test::ToneFit first_half = codec_test::fit_tone(second.first(out / 2), 1000.0, out, settle);
    const codec_test::ToneFit second_half = codec_test::fit_tone(second.subspan(out / 2), 1000.0, out, settle + out / 2);
    double drift = second_half.phase - first_half.phase;
    drift = std::remainder(drift, 2.0 * std::numbers::pi);
    const double frequency = 1000.0 + drift / (2.0 * std::numbers::pi * 0.5);

    EXPECT_NEAR(codec_test::db(whole.amplitude / kAmplitude), 0.0, 0.02);
    EXPECT_NEAR(frequency, 1000.0, 0.001);
    EXPECT_GE(whole.snr_db, 75.0);
    // Output sample i lies at input time i * in / out: a sine starting at
    // phase zero stays one.
    EXPECT_NEAR(std::remainder(whole.phase - std::numbers::pi / 2.0, 2.0 * std::numbers::pi), 0.0, 1e-3);
  }
}

}  // namespace
}  // namespace tavrin::media
