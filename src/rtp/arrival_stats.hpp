// ArrivalStats: the playout buffer's delay measurement. It follows each
// packet's transit time (arrival minus RTP timestamp) against the smallest
// transit seen over two windows of 512 packets, keeps a 64-bin histogram of the
// delay in frames (halved every 128 packets), learns the frame length from
// repeated timestamp steps, and keeps the RFC 3550 interarrival jitter.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace tavrin::rtp {

class ArrivalStats {
 public:
  static constexpr size_t kBins = 64;

  ArrivalStats(uint32_t clock_rate, uint32_t frame_ticks);

  // One arrival: sequence s, timestamp ts, arrival time in timestamp units.
  // With the marker set, a rise of the path's delay beyond limit (in timestamp
  // units) restarts the minimum windows.
  void record(uint16_t sequence, uint32_t timestamp, uint32_t arrival, bool marker, uint32_t limit);

  // The delay level in frames that 98 % of the histogram reaches (1 for an
  // empty histogram, 64 when no bin reaches it).
  uint16_t level() const;
  // Whether the level is 1: bin 0 alone reaches 98 %.
  bool level_is_one() const;

  // Forgets the transit, the windows, the frame-length learning; keeps the
  // histogram, the frame length and the jitter.
  void restart();

  uint32_t jitter_x16() const { return jitter_; }
  uint32_t frame_len() const { return frame_len_; }
  uint32_t observations() const { return observations_; }
  void reset_observations() { observations_ = 0; }
  const std::array<uint32_t, kBins>& bins() const { return bins_; }
  uint32_t total() const { return total_; }

 private:
  // The two minimum windows, and how often the histogram halves.
  static constexpr uint32_t kWindow = 512;
  static constexpr uint32_t kDecayEvery = 128;

  // Every 128 packets: the histogram halved.
  [[gnu::cold, gnu::noinline]] void halve_bins();

  // A packet was recorded since the last restart: its transit, sequence
  // number and timestamp below are set, all three together.
  bool have_last_ = false;
  int32_t last_transit_ = 0;
  uint32_t jitter_ = 0;
  // The smallest transit of the current and of the previous window of
  // kWindow packets; kNoMinimum for a window with none yet.
  static constexpr int32_t kNoMinimum = std::numeric_limits<int32_t>::max();
  int32_t current_min_ = kNoMinimum;
  int32_t previous_min_ = kNoMinimum;
  uint32_t window_count_ = 0;
  uint32_t clock_rate_;
  uint32_t frame_len_;
  uint32_t candidate_step_ = 0;
  uint8_t repeats_ = 0;
  uint16_t last_sequence_ = 0;
  uint32_t last_timestamp_ = 0;
  std::array<uint32_t, kBins> bins_{};
  uint32_t total_ = 0;
  uint32_t decay_count_ = 0;
  uint32_t observations_ = 0;
};

// record() and level() are defined here: the playout buffer records one
// arrival and reads the level on every insert, and the stream's receive
// expands that insert in place.
inline void ArrivalStats::record(uint16_t sequence, uint32_t timestamp, uint32_t arrival, bool marker, uint32_t limit) {
  ++decay_count_;  // below kDecayEvery on entry: the halving resets it
  if (observations_ != std::numeric_limits<uint32_t>::max()) ++observations_;

  // Frame-length learning: three equal steps between consecutive packets.
  // The three conditions are taken together, so that the steady case is one
  // branch.
  const bool consecutive = have_last_ & (static_cast<uint16_t>(last_sequence_ + 1) == sequence) &
                           (timestamp != last_timestamp_);
  if (consecutive) [[likely]] {
    const uint32_t step = timestamp - last_timestamp_;
    // A candidate step was at most the clock rate when it was taken, and a
    // step is never 0 here, so a step equal to the candidate is within the
    // rate: the steady case needs one comparison.
    if (step == candidate_step_) [[likely]] {
      // A steady stream stays at the cap.
      if (repeats_ != 255) [[unlikely]] ++repeats_;
      if (repeats_ >= 3 && step != frame_len_) [[unlikely]] {
        frame_len_ = step;
        bins_.fill(0);
        total_ = 0;
      }
    } else if (step <= clock_rate_) {
      candidate_step_ = step;
      repeats_ = 1;
    }
  }
  const bool had_last = have_last_;
  last_sequence_ = sequence;
  last_timestamp_ = timestamp;
  have_last_ = true;

  const auto transit = static_cast<int32_t>(arrival - timestamp);

  // A window with no minimum holds kNoMinimum, which takes part in each
  // minimum below as the largest value: as a base it can give no positive
  // rise and no positive delay, as no minimum gives none.
  if (marker) [[unlikely]] {
    const int64_t rise = int64_t{transit} - std::min(current_min_, previous_min_);
    if (rise >= 0 && rise > int64_t{limit}) {
      current_min_ = kNoMinimum;
      previous_min_ = kNoMinimum;
      window_count_ = 0;
    }
  }

  if (had_last) [[likely]] {
    const int64_t d = int64_t{transit} - last_transit_;
    // The decay, (J + 8) / 16, is never above J, so the sum is never
    // negative: only its top needs a bound.
    const int64_t next = int64_t{jitter_} + (d < 0 ? -d : d) - ((int64_t{jitter_} + 8) >> 4);
    jitter_ = static_cast<uint32_t>(std::min<int64_t>(next, std::numeric_limits<uint32_t>::max()));
  }
  last_transit_ = transit;

  if (++window_count_ >= kWindow) [[unlikely]] {
    previous_min_ = current_min_;
    current_min_ = kNoMinimum;
    window_count_ = 0;
  }
  current_min_ = std::min(current_min_, transit);
  const int32_t base = std::min(current_min_, previous_min_);

  const uint64_t delay = static_cast<uint64_t>(int64_t{transit} - base);
  // A delay under one frame, the steady case, is bin 0 without a division.
  // The frame length is never 0: the constructor takes 0 as 1, and a learnt
  // step is between two different timestamps.
  uint64_t bin = 0;
  if (delay >= frame_len_) [[unlikely]] bin = std::min<uint64_t>(delay / frame_len_, kBins - 1);
  // No count can wrap: the histogram halves every kDecayEvery records, so
  // the total stays below 2 * kDecayEvery and every bin below the total.
  static_assert(2 * kDecayEvery < std::numeric_limits<uint32_t>::max());
  ++bins_[bin];
  ++total_;

  if (decay_count_ >= kDecayEvery) [[unlikely]] halve_bins();
}

inline bool ArrivalStats::level_is_one() const {
  // Bin 0 first, the steady case; it also answers an empty histogram (0 of 0).
  return uint64_t{bins_[0]} * 100 >= uint64_t{total_} * 98;
}

inline uint16_t ArrivalStats::level() const {
  if (level_is_one()) [[likely]] return 1;
  const uint64_t goal = uint64_t{total_} * 98;
  uint64_t sum = bins_[0];
  for (size_t j = 1; j < kBins; ++j) {
    sum += bins_[j];
    if (sum * 100 >= goal) return static_cast<uint16_t>(j + 1);
  }
  return kBins;
}

}  // namespace tavrin::rtp
