// Gain, mute, clamping and the peak meter of one stream's controls, and the
// factor-to-steps conversion, as tables of literal samples.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/audio_controls.hpp"

namespace tavrin::audio {
namespace {

TEST(AudioControls, ApplyGainMuteAndClampSampleBySample) {
  struct Case {
    const char* name;
    uint16_t gain;
    bool muted;
    std::vector<int16_t> in;
    std::vector<int16_t> want;
    uint64_t clipped;
    uint16_t peak;
  };
  const Case cases[] = {
      {"unity leaves samples unchanged", 256, false, {0, 1, -1, 12345, 32767, -32768},
       {0, 1, -1, 12345, 32767, -32768}, 0, 32768},
      {"four times clamps both ways", 1024, false, {10000, -10000, 100}, {32767, -32768, 400}, 2, 32768},
      {"255 rounds towards minus infinity", 255, false, {-1, 1}, {-1, 0}, 0, 1},
      {"half", 128, false, {1000, -1001, 3}, {500, -501, 1}, 0, 501},
      {"zero gain is silence", 0, false, {32767, -32768}, {0, 0}, 0, 0},
      {"muted ignores the gain", 1024, true, {10000, -10000}, {0, 0}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioControls controls(4800);
    controls.set_gain(c.gain);
    controls.set_muted(c.muted);
    std::vector<int16_t> samples = c.in;
    EXPECT_EQ(controls.apply(samples), c.peak);
    EXPECT_EQ(samples, c.want);
    EXPECT_EQ(controls.clipped(), c.clipped);
    EXPECT_EQ(controls.peak(), c.peak);
  }
}

// A 4800-sample window (100 ms at 48 kHz) fed 960-sample frames (20 ms).
TEST(AudioControls, WindowOf4800CompletesOnTheFifthFrameOf960) {
  AudioControls controls(4800);
  const int16_t loudest[] = {100, -700, 300, 200, 50};
  for (int frame = 0; frame < 5; ++frame) {
    std::vector<int16_t> samples(960, 0);
    samples[10] = loudest[frame];
    const uint16_t peak = controls.apply(samples);
    EXPECT_EQ(peak, frame == 0 ? 100 : 700) << "frame " << frame;
    if (frame < 4) {
      EXPECT_EQ(controls.meter_count(), 960u * (frame + 1));
      EXPECT_EQ(controls.level(), 0);
    }
  }
  EXPECT_EQ(controls.level(), 700);
  EXPECT_EQ(controls.window_peak(), 0);
  EXPECT_EQ(controls.meter_count(), 0u);
  EXPECT_EQ(controls.peak(), 700);
}

// Muted at gain 1024, a loud burst stays visible until one whole window of
// silence has passed, then the meter reads 0.
TEST(AudioControls, MutingReadsZeroAfterAWholeWindow) {
  AudioControls controls(4800);
  std::vector<int16_t> loud(4800, 20000);
  controls.apply(loud);
  ASSERT_EQ(controls.peak(), 20000);
  controls.set_gain(1024);
  controls.set_muted(true);
  for (int frame = 0; frame < 4; ++frame) {
    std::vector<int16_t> samples(960, 30000);
    controls.apply(samples);
    EXPECT_EQ(controls.peak(), 20000) << "frame " << frame;
  }
  std::vector<int16_t> last(960, 30000);
  controls.apply(last);
  EXPECT_EQ(controls.peak(), 0);
}

TEST(AudioControls, WindowZeroStoresOneAndResetKeepsSettings) {
  AudioControls controls(0);
  EXPECT_EQ(controls.meter_window(), 1u);
  std::vector<int16_t> samples = {5};
  controls.apply(samples);
  EXPECT_EQ(controls.level(), 5);
  controls.set_gain(1024);
  std::vector<int16_t> loud = {20000};
  controls.apply(loud);
  controls.reset_meter();
  EXPECT_EQ(controls.peak(), 0);
  EXPECT_EQ(controls.clipped(), 1u);
  EXPECT_EQ(controls.gain(), 1024);
}

TEST(AudioControls, GainFromFactor) {
  struct Case {
    float factor;
    uint16_t want;
  };
  const Case cases[] = {
      {1.0f, 256},
      {0.5f / 256, 1},
      {-0.5f / 256, 0},
      {4.0f, 1024},
      {100.0f, 1024},
      {-1.0f, 0},
      {-0.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 1024},
      {0.25f, 64},
  };
  for (const Case& c : cases) EXPECT_EQ(gain_from_factor(c.factor), c.want) << "factor " << c.factor;
}

}  // namespace
}  // namespace tavrin::audio
