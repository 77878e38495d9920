// The tone player's cadence, level and phase continuity.
#include "media/inband/tone_player.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace tavrin::media::inband {
namespace {

TEST(TonePlayer, ConsentBeepAtItsLevelAndCadence) {
  // 1400 Hz at -18 dBm0 for 200 ms every 15 s, at 8 kHz, rendered in 20 ms
  // frames across two full periods.
  TonePlayer player = TonePlayer::single_tone(8000, 200, 14800, 1400.0, -18.0);
  std::vector<int16_t> audio(2 * 120000);
  for (size_t at = 0; at < audio.size(); at += 160) player.render(std::span(audio).subspan(at, 160));
  const double amplitude = 32768.0 * std::pow(10.0, -21.14 / 20.0);
  EXPECT_NEAR(amplitude, 2874.0, 1.0);
  for (size_t period = 0; period < 2; ++period) {
    SCOPED_TRACE(period);
    const size_t base = period * 120000;
    for (size_t i = 0; i < 1600; ++i) {
      const double expected = amplitude * std::sin(2.0 * std::numbers::pi * 1400.0 * static_cast<double>(i) / 8000.0);
      ASSERT_NEAR(audio[base + i], expected, 1.0) << i;
    }
    for (size_t i = 1600; i < 120000; ++i) ASSERT_EQ(audio[base + i], 0) << i;
  }
  EXPECT_EQ(audio[0], 0);
}

TEST(TonePlayer, SegmentsChangeFrequencyOrContinueThePhase) {
  // Two segments of 1000 Hz at 8 kHz without pauses: one unbroken sine.
  std::vector<ToneSegment> same = {{.frequencies = {1000.0}, .on_samples = 13, .off_samples = 0},
                                   {.frequencies = {1000.0}, .on_samples = 29, .off_samples = 0}};
  TonePlayer continuing(8000, same, -10.0);
  std::vector<int16_t> audio(200);
  continuing.render(audio);
  const double a = dbm0_amplitude(-10.0);
  for (size_t i = 0; i < audio.size(); ++i) {
    ASSERT_NEAR(audio[i], a * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 8000.0), 1.0)
        << i;
  }

  // A two-frequency segment, then a one-frequency one: the second oscillator
  // falls silent and the changed first one restarts at phase 0.
  std::vector<ToneSegment> two = {{.frequencies = {350.0, 440.0}, .on_samples = 40, .off_samples = 8},
                                  {.frequencies = {480.0}, .on_samples = 40, .off_samples = 8}};
  TonePlayer dial(8000, two, -13.0);
  std::vector<int16_t> out(96);
  dial.render(out);
  const double b = dbm0_amplitude(-13.0);
  for (size_t i = 0; i < 40; ++i) {
    const double t = static_cast<double>(i) / 8000.0;
    ASSERT_NEAR(out[i], b * (std::sin(2 * std::numbers::pi * 350 * t) + std::sin(2 * std::numbers::pi * 440 * t)), 1.0);
  }
  for (size_t i = 40; i < 48; ++i) ASSERT_EQ(out[i], 0);
  for (size_t i = 48; i < 88; ++i) {
    const double t = static_cast<double>(i - 48) / 8000.0;
    ASSERT_NEAR(out[i], b * std::sin(2 * std::numbers::pi * 480 * t), 1.0) << i;
  }
}

TEST(TonePlayer, NoPauseOrNoLengthAtAll) {
  // An interval equal to the beep: a continuous tone.
  TonePlayer steady = TonePlayer::single_tone(16000, 100, 0, 1400.0, -18.0);
  std::vector<int16_t> audio(16000);
  steady.render(audio);
  size_t zeros_in_a_row = 0, longest = 0;
  for (int16_t v : audio) {
    zeros_in_a_row = v == 0 ? zeros_in_a_row + 1 : 0;
    longest = std::max(longest, zeros_in_a_row);
  }
  EXPECT_LT(longest, 3u);
  // Segments without length, and a zero rate, give silence, not a hang.
  TonePlayer empty(8000, {}, -10.0);
  TonePlayer zero_rate = TonePlayer::single_tone(0, 200, 200, 1400.0, -10.0);
  std::vector<int16_t> out(50, 7);
  empty.render(out);
  for (int16_t v : out) EXPECT_EQ(v, 0);
  zero_rate.render(out);
  for (int16_t v : out) EXPECT_EQ(v, 0);
}

}  // namespace
}  // namespace tavrin::media::inband
