// DTMF detection limits (level, twist, frequency deviation, harmonics),
// talk-off on speech-like sound, and the generator's output.
#include "media/inband/dtmf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "signals.hpp"

namespace tavrin::media::inband {
namespace {

using inband_test::Sine;

std::string detect(std::span<const int16_t> audio, bool wideband) {
  DtmfDigitTracker tracker(wideband);
  std::string keys;
  tracker.feed(audio, [&](uint8_t key) { keys += kDtmfKeys[key]; });
  return keys;
}

// 100 ms of the two tones between 100 ms silences.
std::vector<int16_t> press(uint32_t rate, double row, double column, double row_dbm0, double column_dbm0) {
  std::vector<int16_t> audio(rate * 3 / 10, 0);
  const std::array<Sine, 2> sines = {Sine{row, row_dbm0}, Sine{column, column_dbm0}};
  inband_test::add_sines(audio, rate, sines, rate / 10, rate / 10);
  return audio;
}

struct LimitCase {
  const char* name;
  double row_dbm0;
  double column_dbm0;
  double deviation;  // relative frequency error of both tones
  bool accepted;
};

TEST(DtmfDetector, LevelTwistAndDeviationLimitsForEveryKeyAtBothRates) {
  const LimitCase cases[] = {
      {"-29 dBm0 accepted", -29.0, -29.0, 0.0, true},
      {"-31 dBm0 refused", -31.0, -31.0, 0.0, false},
      {"column 3.8 dB above row accepted", -20.0, -16.2, 0.0, true},
      {"column 4.2 dB above row refused", -20.0, -15.8, 0.0, false},
      {"column 5 dB above row refused", -20.0, -15.0, 0.0, false},
      {"row 7 dB above column accepted", -13.0, -20.0, 0.0, true},
      {"row 7.8 dB above column accepted", -12.2, -20.0, 0.0, true},
      {"row 8.2 dB above column refused", -11.8, -20.0, 0.0, false},
      {"+2.3% accepted", -10.0, -10.0, 0.023, true},
      {"-2.3% accepted", -10.0, -10.0, -0.023, true},
      {"+2.7% refused", -10.0, -10.0, 0.027, false},
      {"-2.7% refused", -10.0, -10.0, -0.027, false},
  };
  for (bool wideband : {false, true}) {
    const uint32_t rate = wideband ? 16000 : 8000;
    for (const LimitCase& c : cases) {
      for (uint8_t key = 0; key < 16; ++key) {
        SCOPED_TRACE(testing::Message() << c.name << ", key " << kDtmfKeys[key] << ", rate " << rate);
        const double row = kDtmfRows[kDtmfKeyRow[key]] * (1.0 + c.deviation);
        const double column = kDtmfColumns[kDtmfKeyColumn[key]] * (1.0 + c.deviation);
        const std::string keys = detect(press(rate, row, column, c.row_dbm0, c.column_dbm0), wideband);
        EXPECT_EQ(keys, c.accepted ? std::string(1, kDtmfKeys[key]) : std::string());
      }
    }
  }
}

TEST(DtmfDetector, RefusesSingleTonesHarmonicsAndShortOrDriftingTones) {
  for (bool wideband : {false, true}) {
    const uint32_t rate = wideband ? 16000 : 8000;
    SCOPED_TRACE(rate);
    std::vector<int16_t> single(rate / 2, 0);
    const std::array<Sine, 1> row_only = {Sine{697.0, -5.0}};
    inband_test::add_sines(single, rate, row_only, 0, single.size());
    EXPECT_EQ(detect(single, wideband), "");

    // Key 5 with a second harmonic of each tone 10 dB below it.
    std::vector<int16_t> harmonic(rate / 2, 0);
    const std::array<Sine, 4> with_harmonics = {Sine{770.0, -10.0}, Sine{1336.0, -10.0}, Sine{1540.0, -20.0},
                                                Sine{2672.0, -20.0}};
    inband_test::add_sines(harmonic, rate, with_harmonics, 0, harmonic.size());
    EXPECT_EQ(detect(harmonic, wideband), "");
    // The same key with its harmonics 25 dB down is a key.
    std::vector<int16_t> weak(rate / 2, 0);
    const std::array<Sine, 4> weak_harmonics = {Sine{770.0, -10.0}, Sine{1336.0, -10.0}, Sine{1540.0, -35.0},
                                                Sine{2672.0, -35.0}};
    inband_test::add_sines(weak, rate, weak_harmonics, 0, weak.size());
    EXPECT_EQ(detect(weak, wideband), "5");

    // 25 ms of key 8 is shorter than the shortest key reported.
    std::vector<int16_t> short_press(rate / 5, 0);
    const std::array<Sine, 2> eight = {Sine{852.0, -10.0}, Sine{1336.0, -10.0}};
    inband_test::add_sines(short_press, rate, eight, rate / 20, rate / 40);
    EXPECT_EQ(detect(short_press, wideband), "");

    // A 5 ms drop-out does not split a press; presses 40 ms apart are two.
    std::vector<int16_t> close(rate * 4 / 10, 0);
    inband_test::add_sines(close, rate, eight, rate / 20, rate / 10);
    inband_test::add_sines(close, rate, eight, rate / 20 + rate / 10 + rate * 5 / 1000, rate / 10);
    EXPECT_EQ(detect(close, wideband), "8");
    std::vector<int16_t> apart(rate * 4 / 10, 0);
    inband_test::add_sines(apart, rate, eight, rate / 20, rate / 10);
    inband_test::add_sines(apart, rate, eight, rate / 20 + rate / 10 + rate * 40 / 1000, rate / 10);
    EXPECT_EQ(detect(apart, wideband), "88");
  }
}

TEST(DtmfDetector, DriftingToneIsNotAKey) {
  // Both tones of key 1 sweep by 1.5 % every 5 ms: inside the tolerance band
  // each hop, but moving faster than a key's tone may.
  DtmfDetector detector = DtmfDetector::with_defaults(false);
  DtmfDecision first{.key = 1, .row_frequency = 697.0, .column_frequency = 1209.0};
  EXPECT_TRUE(detector.digit_continues(first));
  DtmfDecision small = first;
  small.row_frequency += 697.0 * 0.007;
  EXPECT_TRUE(detector.digit_continues(small));
  DtmfDecision drifted = small;
  drifted.column_frequency += 1209.0 * 0.009;
  EXPECT_FALSE(detector.digit_continues(drifted));
  DtmfDecision other{.key = 2, .row_frequency = 697.0, .column_frequency = 1336.0};
  EXPECT_TRUE(detector.digit_continues(other));
}

// The length of the talk-off run: 150 s at each rate, or the seconds in
// TAVRIN_TALKOFF_SECONDS (scripts/talkoff runs 30 minutes in a Release build).
double talkoff_seconds() {
  const char* text = std::getenv("TAVRIN_TALKOFF_SECONDS");
  const double seconds = text ? std::atof(text) : 0.0;
  return seconds > 0.0 ? seconds : 150.0;
}

TEST(DtmfDetector, SpeechLikeSoundGivesNoKey) {
  // 150 s of speech-like sound at each rate (or TAVRIN_TALKOFF_SECONDS), in
  // pieces of 150 s with a seed each, through one tracker per rate.
  const double seconds = talkoff_seconds();
  for (bool wideband : {false, true}) {
    const uint32_t rate = wideband ? 16000 : 8000;
    DtmfDigitTracker tracker(wideband);
    std::string keys;
    double done = 0.0;
    for (uint32_t piece = 0; done < seconds; ++piece) {
      const double length = std::min(150.0, seconds - done);
      const std::vector<int16_t> speech =
          inband_test::speech_like(rate, length, (wideband ? 7 : 3) + 1000 * piece);
      tracker.feed(speech, [&](uint8_t key) { keys += kDtmfKeys[key]; });
      done += length;
    }
    EXPECT_EQ(done, seconds);
    EXPECT_EQ(keys, "") << keys.size() << " false keys in " << seconds << " s at " << rate << " Hz";
    std::printf("talk-off: %zu false keys in %.0f s of speech-like sound at %u Hz\n", keys.size(), seconds, rate);
  }
}

TEST(DtmfGenerator, RendersKeysAtTheirLevelsThenSilence) {
  DtmfGenerator generator;
  generator.start(1, -10.0, -10.0, 8000, 800, 1280);
  std::vector<int16_t> out(2000, 1);
  EXPECT_EQ(generator.render(out), 1280u);
  EXPECT_EQ(out[0], 0);
  EXPECT_TRUE(generator.finished());
  EXPECT_NEAR(inband_test::mean_power(std::span(out).first(800)), 2.0 * dbm0_power(-10.0),
              0.01 * dbm0_power(-10.0));
  for (size_t i = 800; i < 1280; ++i) ASSERT_EQ(out[i], 0) << i;
  EXPECT_EQ(detect(std::span(out).first(1280), false), "1");

  // A long key stays on frequency and at its amplitude (the phasors are
  // renormalised), rendered in odd-sized pieces.
  generator.start(15, -6.0, -6.0, 16000, 16000 * 60, 16000 * 60);
  std::vector<int16_t> piece(997);
  size_t total = 0;
  int16_t peak = 0;
  while (size_t n = generator.render(piece)) {
    total += n;
    if (total > 16000 * 59)
      for (size_t i = 0; i < n; ++i) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(piece[i])));
  }
  EXPECT_EQ(total, 16000u * 60);
  EXPECT_NEAR(peak, 2.0 * dbm0_amplitude(-6.0), 0.01 * dbm0_amplitude(-6.0));
}

}  // namespace
}  // namespace tavrin::media::inband
