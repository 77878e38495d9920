// The playout buffer's delay measurement on its edge rows: the 98 % level,
// halving, frame-length learning, the marker's window restart and the jitter;
// then against a plain model of the same rules over seeded streams.
#include "rtp/arrival_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "support/seeded_draws.hpp"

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


// The delay measurement's rules written out plainly, each state with its own
// validity flag: frame-length learning from three equal steps between
// consecutive packets within the clock rate, the RFC 3550 jitter, the two
// minimum windows of 512 packets restarted by a marker whose rise passes its
// limit, the 64-bin histogram of the delay in frames halved every 128
// packets, and the 98 % level.
class PlainArrivalModel {
 public:
  PlainArrivalModel(uint32_t clock_rate, uint32_t frame_ticks)
      : clock_rate_(clock_rate == 0 ? 1 : clock_rate), frame_len_(frame_ticks == 0 ? 1 : frame_ticks) {}

  void record(uint16_t sequence, uint32_t timestamp, uint32_t arrival, bool marker, uint32_t limit) {
    ++since_halving_;
    if (observations_ < std::numeric_limits<uint32_t>::max()) ++observations_;
    if (have_last_ && static_cast<uint16_t>(last_sequence_ + 1) == sequence && timestamp != last_timestamp_) {
      const uint32_t step = timestamp - last_timestamp_;
      if (step <= clock_rate_) {
        if (step == candidate_) {
          repeats_ = std::min(repeats_ + 1, 255);
          if (repeats_ >= 3 && step != frame_len_) {
            frame_len_ = step;
            bins_.fill(0);
            ++frame_changes_;
          }
        } else {
          candidate_ = step;
          repeats_ = 1;
        }
      }
    }
    const auto transit = static_cast<int32_t>(arrival - timestamp);
    if (marker && (current_valid_ || previous_valid_)) {
      int64_t base = 0;
      if (current_valid_ && previous_valid_) {
        base = std::min(current_, previous_);
      } else {
        base = current_valid_ ? current_ : previous_;
      }
      if (int64_t{transit} - base > int64_t{limit}) {
        current_valid_ = previous_valid_ = false;
        window_ = 0;
        ++window_restarts_;
      }
    }
    if (have_last_) {
      const int64_t d = int64_t{transit} - last_transit_;
      const int64_t next = int64_t{jitter_} + (d < 0 ? -d : d) - (int64_t{jitter_} + 8) / 16;
      jitter_ = static_cast<uint32_t>(std::clamp<int64_t>(next, 0, std::numeric_limits<uint32_t>::max()));
    }
    have_last_ = true;
    last_sequence_ = sequence;
    last_timestamp_ = timestamp;
    last_transit_ = transit;
    if (++window_ == 512) {
      previous_ = current_;
      previous_valid_ = current_valid_;
      current_valid_ = false;
      window_ = 0;
    }
    current_ = current_valid_ ? std::min(current_, transit) : transit;
    current_valid_ = true;
    const int32_t base = previous_valid_ ? std::min(current_, previous_) : current_;
    const int64_t delay = int64_t{transit} - base;
    ++bins_[static_cast<size_t>(std::min<int64_t>(delay / frame_len_, 63))];
    if (since_halving_ == 128) {
      for (uint32_t& bin : bins_) bin /= 2;
      since_halving_ = 0;
    }
  }

  void restart() {
    have_last_ = current_valid_ = previous_valid_ = false;
    window_ = 0;
    candidate_ = 0;
    repeats_ = 0;
  }
  void reset_observations() { observations_ = 0; }

  uint32_t total() const {
    uint32_t sum = 0;
    for (uint32_t bin : bins_) sum += bin;
    return sum;
  }
  uint16_t level() const {
    uint64_t sum = 0;
    for (size_t j = 0; j < bins_.size(); ++j) {
      sum += bins_[j];
      if (sum * 100 >= uint64_t{total()} * 98) return static_cast<uint16_t>(j + 1);
    }
    return 64;
  }
  const std::array<uint32_t, 64>& bins() const { return bins_; }
  uint32_t jitter_x16() const { return jitter_; }
  uint32_t frame_len() const { return frame_len_; }
  uint32_t observations() const { return observations_; }
  uint64_t frame_changes() const { return frame_changes_; }
  uint64_t window_restarts() const { return window_restarts_; }

 private:
  uint64_t frame_changes_ = 0;
  uint64_t window_restarts_ = 0;
  uint32_t clock_rate_;
  uint32_t frame_len_;
  uint32_t candidate_ = 0;
  int repeats_ = 0;
  bool have_last_ = false;
  uint16_t last_sequence_ = 0;
  uint32_t last_timestamp_ = 0;
  int32_t last_transit_ = 0;
  uint32_t jitter_ = 0;
  bool current_valid_ = false;
  bool previous_valid_ = false;
  int32_t current_ = 0;
  int32_t previous_ = 0;
  uint32_t window_ = 0;
  uint32_t since_halving_ = 0;
  uint32_t observations_ = 0;
  std::array<uint32_t, 64> bins_{};
};

// 400 seeded streams of 300 to 3,000 arrivals (about 650,000 in all): runs of
// one frame step with losses, reordering, repeats, late and wild sequence
// numbers, frame-length changes, talkspurt gaps with markers and random
// limits, delays from none to beyond the histogram, transits at both ends of
// the 32-bit range, restarts and observation resets; every figure the
// measurement shows is the model's after every arrival.
TEST(ArrivalStats, FollowsThePlainRulesOverSeededStreams) {
  const uint64_t seed = test_support::SeededDraws::announce_seed(0xa771);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVRIN_TEST_SEED repeats it)");
  test_support::SeededDraws draws(seed);
  uint64_t arrivals = 0, markers = 0, restarts = 0, frame_changes = 0, window_restarts = 0, above_one = 0, at_one = 0;
  for (int stream = 0; stream < 400 && !testing::Test::HasFailure(); ++stream) {
    SCOPED_TRACE("stream " + std::to_string(stream));
    const uint32_t clock_rate = draws.percent(80) ? 8000u * static_cast<uint32_t>(draws.between(1, 6))
                                                  : static_cast<uint32_t>(draws.below(3) == 0 ? 0 : draws.next());
    uint32_t frame = draws.percent(90) ? clock_rate / 50 : static_cast<uint32_t>(draws.below(2000));
    ArrivalStats stats(clock_rate, frame);
    PlainArrivalModel model(clock_rate, frame);
    uint16_t sequence = static_cast<uint16_t>(draws.next());
    uint32_t timestamp = static_cast<uint32_t>(draws.next());
    uint32_t base_delay = static_cast<uint32_t>(draws.below(4000));
    const size_t count = draws.between(300, 3000);
    for (size_t i = 0; i < count; ++i) {
      const uint64_t kind = draws.below(1000);
      uint16_t s = static_cast<uint16_t>(sequence + 1);
      uint32_t ts = timestamp + frame;
      bool marker = false;
      if (kind < 40) {  // a loss run
        const uint32_t lost = static_cast<uint32_t>(draws.between(1, 5));
        s = static_cast<uint16_t>(sequence + 1 + lost);
        ts = timestamp + frame * (lost + 1);
      } else if (kind < 70) {  // reordered, repeated or late
        s = static_cast<uint16_t>(sequence - draws.below(40));
        ts = timestamp - frame * static_cast<uint32_t>(draws.below(40));
      } else if (kind < 80) {  // a talkspurt after silence
        ts = timestamp + frame * static_cast<uint32_t>(draws.between(2, 400));
        marker = true;
      } else if (kind < 85) {  // the frame length changes
        frame = static_cast<uint32_t>(draws.below(3) == 0 ? draws.next() : draws.between(1, 2 * clock_rate + 1));
        ts = timestamp + frame;
      } else if (kind < 88) {  // anything
        s = static_cast<uint16_t>(draws.next());
        ts = static_cast<uint32_t>(draws.next());
        marker = draws.percent(50);
      } else if (kind < 92 && (stream % 2 == 1 || draws.percent(5))) {  // the path's delay moves
        base_delay = static_cast<uint32_t>(draws.below(8) == 0 ? draws.next() : draws.below(40 * 160));
      }
      if (!(kind >= 40 && kind < 70)) {
        sequence = s;
        timestamp = ts;
      }
      // Arrival: the path's delay plus some jitter; at times (odd streams) a
      // transit at the ends of the signed 32-bit range.
      const uint64_t extreme = stream % 2 == 0 ? 3 : draws.below(100);
      // Half the streams seldom leave bin 0; the other half hold the extremes.
      const uint32_t spread = draws.percent(stream % 2 == 0 ? 99 : 80) ? frame / 4 + 1 : 20000;
      uint32_t arrival = ts + base_delay + static_cast<uint32_t>(draws.below(spread));
      if (extreme == 0) arrival = ts + 0x7fffffffu;
      if (extreme == 1) arrival = ts + 0x80000000u;
      if (extreme == 2) arrival = ts + 0x7ffffffeu;
      const uint32_t limit = static_cast<uint32_t>(draws.below(4) == 0 ? draws.next() : draws.below(20 * 160));
      stats.record(s, ts, arrival, marker, limit);
      model.record(s, ts, arrival, marker, limit);
      ++arrivals;
      markers += marker;
      ASSERT_EQ(stats.jitter_x16(), model.jitter_x16()) << "arrival " << i;
      ASSERT_EQ(stats.frame_len(), model.frame_len()) << "arrival " << i;
      ASSERT_EQ(stats.bins(), model.bins()) << "arrival " << i;
      ASSERT_EQ(stats.total(), model.total()) << "arrival " << i;
      ASSERT_EQ(stats.level(), model.level()) << "arrival " << i;
      ASSERT_EQ(stats.observations(), model.observations()) << "arrival " << i;
      above_one += stats.level() > 1;
      at_one += stats.level() == 1;
      const uint64_t after = draws.below(1000);
      if (after < 3) {
        stats.restart();
        model.restart();
        ++restarts;
      } else if (after < 8) {
        stats.reset_observations();
        model.reset_observations();
      }
    }
    frame_changes += model.frame_changes();
    window_restarts += model.window_restarts();
  }
  // The runs reach what they are for.
  std::printf("[ counts   ] %llu arrivals, %llu markers, %llu window restarts, %llu frame-length changes, "
              "%llu restarts, levels %llu at 1 and %llu above\n",
              static_cast<unsigned long long>(arrivals), static_cast<unsigned long long>(markers),
              static_cast<unsigned long long>(window_restarts), static_cast<unsigned long long>(frame_changes),
              static_cast<unsigned long long>(restarts), static_cast<unsigned long long>(at_one),
              static_cast<unsigned long long>(above_one));
  EXPECT_GT(arrivals, 500000u);
  EXPECT_GT(markers, 5000u);
  EXPECT_GT(window_restarts, 1000u);
  EXPECT_GT(frame_changes, 1000u);
  EXPECT_GT(restarts, 1000u);
  EXPECT_GT(at_one, 100000u);
  EXPECT_GT(above_one, 100000u);
}

}  // namespace
}  // namespace tavrin::rtp
