// Comfort noise: payload reading, the level of the generated noise, and its
// determinism.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "media/comfort_noise.hpp"
#include "signals.hpp"

namespace tavrin::media {
namespace {

TEST(ComfortNoise, DecodesPayloads) {
  const uint8_t level_only[] = {0x9E};
  const auto a = cn_decode(level_only);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->level, 30);  // the top bit is reserved
  EXPECT_EQ(a->coefficient_count, 0);

  std::vector<uint8_t> long_payload = {40};
  for (uint8_t i = 1; i <= 20; ++i) long_payload.push_back(static_cast<uint8_t>(100 + i));
  const auto b = cn_decode(long_payload);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->level, 40);
  ASSERT_EQ(b->coefficient_count, 16);  // further bytes are ignored
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(b->reflection_coefficients[i], 101 + i);

  EXPECT_EQ(cn_decode({}).error(), ComfortNoiseError::EmptyPayload);
  EXPECT_EQ(comfort_noise_error_text(ComfortNoiseError::EmptyPayload), "an empty comfort-noise payload");
}

TEST(ComfortNoise, AmplitudeTable) {
  const std::pair<uint8_t, int32_t> points[] = {{0, 32768}, {1, 29205}, {2, 26029}, {20, 3277}, {40, 328},
                                                {60, 33},   {90, 1},     {96, 1},     {97, 0},    {127, 0}};
  for (auto [level, amplitude] : points) EXPECT_EQ(comfort_noise_amplitude(level), amplitude) << int(level);
  EXPECT_EQ(comfort_noise_amplitude(255), 0);
  for (int level = 0; level < 127; ++level) {
    const double exact = 32768.0 * std::pow(10.0, -level / 20.0);
    ASSERT_EQ(comfort_noise_amplitude(static_cast<uint8_t>(level)), std::lround(exact)) << level;
  }
}

TEST(ComfortNoise, OffGivesSilence) {
  ComfortNoise noise(ComfortNoise::kSessionSeed);
  std::vector<int16_t> out(160, 99);
  cn_generate(noise, out);
  for (int16_t v : out) ASSERT_EQ(v, 0);
  EXPECT_FALSE(noise.on());
}

// A payload announces a level; the noise generated from it has that peak and
// an RMS 4.8 dB (a uniform distribution's 1/sqrt(3)) below it.
TEST(ComfortNoise, PayloadLevelBecomesTheNoiseLevel) {
  for (uint8_t level : {0, 10, 30, 50, 70}) {
    SCOPED_TRACE(int(level));
    const uint8_t payload[] = {level, 0x12, 0x34};
    const auto parameters = cn_decode(payload);
    ASSERT_TRUE(parameters.has_value());
    ComfortNoise noise(ComfortNoise::kSessionSeed);
    noise.switch_on(*parameters);
    EXPECT_TRUE(noise.on());
    EXPECT_EQ(noise.parameters().coefficient_count, 2);
    std::vector<int16_t> out(48000);
    for (size_t at = 0; at < out.size(); at += 160) cn_generate(noise, std::span(out).subspan(at, 160));
    const double amplitude = comfort_noise_amplitude(level);
    int peak = 0;
    for (int16_t v : out) peak = std::max(peak, std::abs(int{v}));
    EXPECT_LE(peak, std::min(amplitude, 32768.0));
    EXPECT_GE(peak, amplitude * 0.99 - 1);
    const double rms_db = codec_test::db(codec_test::rms(out) / 32768.0);
    EXPECT_NEAR(rms_db, -double(level) - 4.77, level >= 60 ? 0.6 : 0.1);
    // White: neighbouring samples are uncorrelated.
    double lag1 = 0.0, lag0 = 0.0;
    for (size_t i = 1; i < out.size(); ++i) {
      lag1 += double(out[i]) * out[i - 1];
      lag0 += double(out[i]) * out[i];
    }
    EXPECT_LT(std::abs(lag1 / lag0), 0.02);
  }
}

TEST(ComfortNoise, QuietLevelsAreSilent) {
  for (uint8_t level : {97, 110, 127}) {
    const uint8_t payload[] = {level};
    ComfortNoise noise(1);
    noise.switch_on(*cn_decode(payload));
    std::vector<int16_t> out(1600, 5);
    cn_generate(noise, out);
    for (int16_t v : out) ASSERT_EQ(v, 0) << int(level);
  }
}

TEST(ComfortNoise, SameSeedSameNoiseAcrossBufferSizes) {
  const uint8_t payload[] = {20};
  ComfortNoise a(ComfortNoise::kSessionSeed), b(ComfortNoise::kSessionSeed), c(12345);
  a.switch_on(*cn_decode(payload));
  b.switch_on(*cn_decode(payload));
  c.switch_on(*cn_decode(payload));
  std::vector<int16_t> whole(480), split(480), other(480);
  cn_generate(a, whole);
  cn_generate(b, std::span(split).first(100));
  cn_generate(b, std::span(split).subspan(100));
  cn_generate(c, other);
  EXPECT_EQ(whole, split);
  EXPECT_NE(whole, other);
  // The first sample follows from the seed by one xorshift step.
  uint64_t s = ComfortNoise::kSessionSeed;
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  const int64_t r = static_cast<int64_t>(s >> 48) - 32768;
  const int64_t p = 3277 * r;
  EXPECT_EQ(whole[0], p >= 0 ? (p + 16384) >> 15 : -((16384 - p) >> 15));
}

}  // namespace
}  // namespace tavrin::media
