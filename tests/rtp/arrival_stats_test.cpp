// The playout buffer's delay measurement on its edge rows: the 98 % level,
// halving, frame-length learning, the marker's window restart and the jitter.
#include "rtp/arrival_stats.hpp"

#include <gtest/gtest.h>

namespace tavrin::rtp {
namespace {

// Packets of consecutive sequence numbers every 160 ticks, arriving `delay`
// ticks after their timestamp.
void feed(ArrivalStats& stats, uint16_t& seq, int count, uint32_t delay, bool marker = false, uint32_t limit = 0) {
  for (int i = 0; i < count; ++i, ++seq) {
    const uint32_t ts = uint32_t{seq} * 160;
    stats.record(seq, ts, ts + delay, marker, limit);
  }
}

TEST(ArrivalStats, LevelIsWhereNinetyEightPercentIsReached) {
  ArrivalStats stats(8000, 160);
  EXPECT_EQ(stats.level(), 1);  // empty
  uint16_t seq = 0;
  feed(stats, seq, 97, 0);
  EXPECT_EQ(stats.level(), 1);
  feed(stats, seq, 3, 5 * 160);
  EXPECT_EQ(stats.bins()[0], 97u);
  EXPECT_EQ(stats.bins()[5], 3u);
  EXPECT_EQ(stats.level(), 6);
}

TEST(ArrivalStats, DelaysBeyondTheLastBinLandInIt) {
  ArrivalStats stats(8000, 160);
  uint16_t seq = 0;
  feed(stats, seq, 1, 0);
  feed(stats, seq, 1, 200 * 160);
  EXPECT_EQ(stats.bins()[63], 1u);
  EXPECT_EQ(stats.level(), 64);
}

TEST(ArrivalStats, EveryBinHalvesAfter128Arrivals) {
  ArrivalStats stats(8000, 160);
  uint16_t seq = 0;
  feed(stats, seq, 120, 0);
  feed(stats, seq, 7, 2 * 160);
  EXPECT_EQ(stats.total(), 127u);
  feed(stats, seq, 1, 2 * 160);
  EXPECT_EQ(stats.bins()[0], 60u);
  EXPECT_EQ(stats.bins()[2], 4u);
  EXPECT_EQ(stats.total(), 64u);
}

TEST(ArrivalStats, ThreeEqualStepsTeachTheFrameLength) {
  ArrivalStats stats(8000, 160);
  stats.record(0, 0, 0, false, 0);
  stats.record(1, 320, 320, false, 0);
  stats.record(2, 640, 640, false, 0);
  EXPECT_EQ(stats.frame_len(), 160u);
  EXPECT_EQ(stats.total(), 3u);
  stats.record(3, 960, 960, false, 0);
  EXPECT_EQ(stats.frame_len(), 320u);
  EXPECT_EQ(stats.total(), 1u);  // cleared, then this arrival
  // A gap in the sequence numbers is no step; neither is one above the clock rate.
  ArrivalStats other(8000, 160);
  for (uint16_t s : {0, 2, 4, 6, 8}) other.record(s, s * 320u, 0, false, 0);
  EXPECT_EQ(other.frame_len(), 160u);
  for (uint16_t s = 0; s < 5; ++s) other.record(s, s * 9000u, 0, false, 0);
  EXPECT_EQ(other.frame_len(), 160u);
}

TEST(ArrivalStats, MarkerRestartsTheWindowsWhenThePathDelayRose) {
  struct Case {
    bool marker;
    uint32_t limit;
    size_t bin;
  };
  // A talkspurt start 5 frames later than before: with the marker and a limit
  // below the rise it becomes the new base (bin 0); otherwise it counts 5 frames.
  const Case cases[] = {{true, 2 * 160, 0}, {true, 5 * 160, 5}, {false, 0, 5}};
  for (const Case& c : cases) {
    ArrivalStats stats(8000, 160);
    uint16_t seq = 0;
    feed(stats, seq, 10, 0);
    feed(stats, seq, 1, 5 * 160, c.marker, c.limit);
    EXPECT_EQ(stats.bins()[c.bin], c.bin == 0 ? 11u : 1u) << "marker " << c.marker << " limit " << c.limit;
  }
}

TEST(ArrivalStats, JitterFollowsRfc3550) {
  ArrivalStats stats(8000, 160);
  stats.record(0, 0, 0, false, 0);
  EXPECT_EQ(stats.jitter_x16(), 0u);
  stats.record(1, 160, 320, false, 0);  // transit 160 after 0
  EXPECT_EQ(stats.jitter_x16(), 160u);
  stats.record(2, 320, 320, false, 0);  // transit 0: 160 + 160 - (168 >> 4)
  EXPECT_EQ(stats.jitter_x16(), 310u);
}

// The figure's two ends: steady transits after a spike decay it to 7 (from 8
// the decay (8 + 8) >> 4 is 1, from 7 it is 0) and no lower; transit swings
// of 2^31 and then 2^32 - 1 timestamp units stop it at the largest uint32_t.
TEST(ArrivalStats, JitterSettlesAtSevenAndStopsAtTheTop) {
  ArrivalStats settling(8000, 160);
  settling.record(0, 0, 0, false, 0);
  settling.record(1, 160, 320, false, 0);  // transit 160 after 0: 160
  for (uint16_t i = 2; i < 202; ++i) settling.record(i, 160u * i, 160u * i + 160, false, 0);  // transit 160
  EXPECT_EQ(settling.jitter_x16(), 7u);

  ArrivalStats swinging(8000, 160);
  swinging.record(0, 0, 0, false, 0);                     // transit 0
  swinging.record(1, 0x80000000u, 0, false, 0);           // transit -2^31
  EXPECT_EQ(swinging.jitter_x16(), 0x80000000u);
  swinging.record(2, 0, 0x7fffffffu, false, 0);           // transit 2^31 - 1
  EXPECT_EQ(swinging.jitter_x16(), 0xffffffffu);
}

}  // namespace
}  // namespace tavrin::rtp
