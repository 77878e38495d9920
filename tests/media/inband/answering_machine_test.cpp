// Answering-machine verdicts on generated rhythms of words and silences, and
// beep blocks and beeps, at 8 and 16 kHz.
#include <gtest/gtest.h>

#include <vector>

#include "media/inband/answering_machine.hpp"
#include "media/inband/beep.hpp"
#include "signals.hpp"

namespace tavrin::media::inband {
namespace {

// A voiced sound: the first harmonics of a 150 Hz pitch.
const std::vector<inband_test::Sine> kVoice = {{150, -20}, {300, -18}, {450, -22}, {600, -25}, {900, -28}};

// Alternating silence and word lengths in ms, starting with silence, over a
// quiet line.
std::vector<int16_t> rhythm(uint32_t rate, std::vector<uint32_t> silence_word) {
  // The total is summed first so that the buffer is allocated once. Lengths convert at rate / 1000
  // samples per ms, so 500 ms is 4000 samples at 8 kHz and 8000 at 16 kHz.
  size_t total = 0;
  for (uint32_t ms : silence_word) total += ms * (rate / 1000);
  std::vector<int16_t> audio(total, 0);
  size_t at = 0;
  for (size_t i = 0; i < silence_word.size(); ++i) {
    const size_t length = silence_word[i] * (rate / 1000);
    // Odd entries are words. Silences stay zero here and get only the noise added below.
    if (i % 2 == 1) inband_test::add_sines(audio, rate, kVoice, at, length);
    at += length;
  }
  inband_test::add_noise(audio, 4.0, rate);
  return audio;
}

TEST(AnsweringMachine, VerdictsOnRhythms) {
  struct Case {
    const char* name;
    std::vector<uint32_t> silence_word;
    AmdVerdict verdict;
    std::optional<AmdReason> reason;
    uint32_t initial_silence_ms, greeting_ms, words;
    uint32_t decided_ms;  // audio examined up to the verdict
  };
  // Each verdict falls before the audio ends. The lone word ends at 900 ms and 700 ms of silence
  // decides at 1600. The long greeting starts at 200 and is cut off at 1810, after 1610 ms. The
  // fifth short word starts at 1300 and the verdict comes 120 ms into it, at 1420; its greeting_ms
  // of 1120 runs from 300 and so includes the gaps between words.
  const Case cases[] = {
      {"a word and a wait", {400, 500, 800}, AmdVerdict::Human, AmdReason::ShortGreeting, 400, 500, 1, 1600},
      {"a long greeting", {200, 2000}, AmdVerdict::Machine, AmdReason::LongGreeting, 200, 1610, 1, 1810},
      {"five short words",
       {300, 150, 100, 150, 100, 150, 100, 150, 100, 150, 500},
       AmdVerdict::Machine, AmdReason::TooManyWords, 300, 1120, 5, 1420},
      {"nobody speaks", {3500}, AmdVerdict::NotSure, AmdReason::InitialSilence, 3000, 0, 0, 3000},
  };
  for (const uint32_t rate : {8000u, 16000u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " at " << rate);
      AnsweringMachineDetector detector(rate == 16000);
      const std::vector<int16_t> audio = rhythm(rate, c.silence_word);
      // Frames of 20 ms.
      for (size_t i = 0; i < audio.size(); i += rate / 50) {
        // The five-word rhythm lasts 1950 ms, so its last frame holds only 10 ms and the length
        // must be clamped. Frames keep arriving after the verdict and must not change the result.
        detector.process(std::span(audio).subspan(i, std::min<size_t>(rate / 50, audio.size() - i)));
      }
      const AmdResult& r = detector.result();
      ASSERT_TRUE(r.verdict.has_value());
      EXPECT_EQ(*r.verdict, c.verdict);
      EXPECT_EQ(r.reason, c.reason);
      EXPECT_EQ(r.initial_silence_ms, c.initial_silence_ms);
      EXPECT_EQ(r.greeting_ms, c.greeting_ms);
      EXPECT_EQ(r.words, c.words);
      // The count stops at the deciding sample, not at a frame boundary: 1810 ms lies halfway
      // through a 20 ms frame and must give 14480 samples at 8 kHz.
      EXPECT_EQ(r.samples, uint64_t{c.decided_ms} * (rate / 1000));
    }
  }
}

TEST(AnsweringMachine, ClicksKeepTheDecisionOpenUntilTimeRunsOut) {
  for (const uint32_t rate : {8000u, 16000u}) {
    SCOPED_TRACE(testing::Message() << "at " << rate);
    // One 200 ms word, then 30 ms clicks every 500 ms: never 700 ms of
    // silence, never a second word.
    std::vector<uint32_t> pattern = {300, 200};
    // Fourteen clicks stretch the audio to 7500 ms, past the 6000 ms at which the detector gives
    // up.
    for (int i = 0; i < 14; ++i) {
      pattern.push_back(470);
      pattern.push_back(30);
    }
    AnsweringMachineDetector detector(rate == 16000);
    // All the audio goes in with one call, so the detector has to stop by itself partway through
    // the span.
    const AmdResult& r = detector.process(rhythm(rate, pattern));
    ASSERT_TRUE(r.verdict.has_value());
    EXPECT_EQ(*r.verdict, AmdVerdict::NotSure);
    EXPECT_FALSE(r.reason.has_value());
    EXPECT_EQ(r.samples, uint64_t{6000} * (rate / 1000));
    // The clicks add nothing to the greeting, which stays at the length of the one word.
    EXPECT_EQ(r.greeting_ms, 200u);
    EXPECT_EQ(r.words, 1u);
    // Samples after the verdict are ignored.
    const std::vector<int16_t> more(rate, 1000);
    EXPECT_EQ(detector.process(more).samples, uint64_t{6000} * (rate / 1000));
  }
}

// Sums the blocks of audio and judges each but the first, whose lagged
// samples lie before the audio.
std::vector<BeepBlock> beep_blocks(const BeepDetector& detector, std::span<const int16_t> audio) {
  std::vector<BeepBlock> out;
  const size_t n = detector.block_length(), k = detector.second_lag();
  // Reads the sample the given distance before i, or zero where that would fall before the start
  // of the audio.
  auto at = [&](size_t i, size_t back) { return i >= back ? static_cast<double>(audio[i - back]) : 0.0; };
  // Blocks do not overlap, and a trailing part shorter than a block is dropped.
  for (size_t start = n; start + n <= audio.size(); start += n) {
    BeepSums s;
    for (size_t i = start; i < start + n; ++i) {
      const double x = audio[i];
      s.energy += x * x;
      s.lag1 += at(i, 1) * at(i, 1);
      // A pure sine obeys x[i] + x[i-2] = 2 cos(w) x[i-1], with w its angle per sample, so cross1
      // / lag1 estimates 2 cos(w): about 1.414 for 1000 Hz at 8 kHz. What the prediction leaves
      // over is pair1 - cross1 * cross1 / lag1, near zero for a steady tone and large for noise.
      // The k sums do the same with samples k apart.
      s.cross1 += (x + at(i, 2)) * at(i, 1);
      s.pair1 += (x + at(i, 2)) * (x + at(i, 2));
      s.lagk += at(i, k) * at(i, k);
      s.crossk += (x + at(i, 2 * k)) * at(i, k);
      s.pairk += (x + at(i, 2 * k)) * (x + at(i, 2 * k));
    }
    out.push_back(detector.process(s));
  }
  return out;
}

TEST(Beep, BlocksJudgedByPrediction) {
  for (const uint32_t rate : {8000u, 16000u}) {
    SCOPED_TRACE(testing::Message() << "at " << rate);
    const BeepDetector detector(rate == 16000);
    std::vector<int16_t> tone(rate / 2, 0);
    inband_test::add_sines(tone, rate, std::vector<inband_test::Sine>{{1000, -20}}, 0, tone.size());
    for (const BeepBlock& b : beep_blocks(detector, tone)) {
      EXPECT_TRUE(b.beep);
      EXPECT_NEAR(b.frequency, 1000.0, 2.0);
    }
    std::vector<int16_t> low(rate / 2, 0);
    inband_test::add_sines(low, rate, std::vector<inband_test::Sine>{{300, -20}}, 0, low.size());
    for (const BeepBlock& b : beep_blocks(detector, low)) {
      EXPECT_FALSE(b.beep);
      // The frequency is still measured correctly in a refused block, so the refusal does not come
      // from a failed estimate.
      EXPECT_NEAR(b.frequency, 300.0, 2.0);
    }
    std::vector<int16_t> noise(rate / 2, 0);
    // The noise has the same mean power as the accepted tone, so level alone cannot explain its
    // refusal.
    inband_test::add_noise(noise, inband_test::mean_power(tone), 7);
    for (const BeepBlock& b : beep_blocks(detector, noise)) EXPECT_FALSE(b.beep);
    std::vector<int16_t> quiet(rate / 2, 0);
    // Same frequency as the accepted tone but 17 dB weaker, so only the level can make the
    // difference.
    inband_test::add_sines(quiet, rate, std::vector<inband_test::Sine>{{1000, -37}}, 0, quiet.size());
    for (const BeepBlock& b : beep_blocks(detector, quiet)) EXPECT_FALSE(b.beep);
  }
}

TEST(Beep, BeepsWithinTheirLengthBounds) {
  // Contradictory bounds are refused at creation, with a message that names both values.
  const auto refused = BeepTracker::create(false, BeepConfig{.beep_min_ms = 200, .beep_max_ms = 100});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "beep_min_ms is 200 and beep_max_ms 100, so no beep can be heard");
  for (const uint32_t rate : {8000u, 16000u}) {
    // 100 and 3200 ms lie outside the default bounds, 500 and 2900 ms inside them.
    for (const uint32_t ms : {100u, 500u, 2900u, 3200u}) {
      SCOPED_TRACE(testing::Message() << ms << " ms at " << rate);
      auto tracker = BeepTracker::create(rate == 16000);
      ASSERT_TRUE(tracker.has_value());
      const size_t per_ms = rate / 1000;
      // The tone has 500 ms of quiet line on either side, so both its start and its end are in the
      // audio.
      std::vector<int16_t> audio((ms + 1000) * per_ms, 0);
      inband_test::add_sines(audio, rate, std::vector<inband_test::Sine>{{800, -20}}, 500 * per_ms, ms * per_ms);
      inband_test::add_noise(audio, 4.0, ms);
      std::vector<BeepHeard> heard;
      tracker->feed(audio, [&](const BeepHeard& b) { heard.push_back(b); });
      if (ms < 120 || ms > 3000) {
        EXPECT_TRUE(heard.empty());
        continue;
      }
      ASSERT_EQ(heard.size(), 1u);
      EXPECT_NEAR(heard[0].frequency, 800.0, 8.0);
      EXPECT_NEAR(heard[0].length_ms, ms, 20.0);
      // The time is a sample position and marks the end of the beep: a 500 ms beep starting at 500
      // ms gives about 8000 at 8 kHz.
      EXPECT_NEAR(static_cast<double>(heard[0].time) / per_ms, 500.0 + ms, 20.0);
    }
  }
}

}  // namespace
}  // namespace tavrin::media::inband
