// The playout buffer's delay measurement.
#include "rtp/arrival_stats.hpp"

#include <algorithm>
#include <limits>

namespace tavrin::rtp {

namespace {
constexpr uint32_t kWindow = 512;
constexpr uint32_t kDecayEvery = 128;

void saturating_increment(uint32_t& v) {
  if (v != std::numeric_limits<uint32_t>::max()) ++v;
}
}  // namespace

ArrivalStats::ArrivalStats(uint32_t clock_rate, uint32_t frame_ticks)
    : clock_rate_(clock_rate == 0 ? 1 : clock_rate), frame_len_(frame_ticks == 0 ? 1 : frame_ticks) {}

void ArrivalStats::record(uint16_t sequence, uint32_t timestamp, uint32_t arrival, bool marker, uint32_t limit) {
  saturating_increment(decay_count_);
  saturating_increment(observations_);

  // Frame-length learning: three equal steps between consecutive packets.
  if (have_last_ && static_cast<uint16_t>(last_sequence_ + 1) == sequence && timestamp != last_timestamp_) {
    const uint32_t step = timestamp - last_timestamp_;
    if (step <= clock_rate_) {
      if (step == candidate_step_) {
        if (repeats_ != 255) ++repeats_;
        if (repeats_ >= 3 && step != frame_len_) {
          frame_len_ = step;
          bins_.fill(0);
          total_ = 0;
        }
      } else {
        candidate_step_ = step;
        repeats_ = 1;
      }
    }
  }
  last_sequence_ = sequence;
  last_timestamp_ = timestamp;
  have_last_ = true;

  const auto transit = static_cast<int32_t>(arrival - timestamp);

  if (marker && (current_min_valid_ || previous_min_valid_)) [[unlikely]] {
    int32_t base = current_min_valid_ ? current_min_ : previous_min_;
    if (current_min_valid_ && previous_min_valid_) base = std::min(current_min_, previous_min_);
    const int64_t rise = int64_t{transit} - base;
    if (rise >= 0 && rise > int64_t{limit}) {
      current_min_valid_ = false;
      previous_min_valid_ = false;
      window_count_ = 0;
    }
  }

  if (have_transit_) {
    const int64_t d = int64_t{transit} - last_transit_;
    const int64_t next = int64_t{jitter_} + (d < 0 ? -d : d) - ((int64_t{jitter_} + 8) >> 4);
    jitter_ = static_cast<uint32_t>(std::clamp<int64_t>(next, 0, std::numeric_limits<uint32_t>::max()));
  }
  last_transit_ = transit;
  have_transit_ = true;

  if (++window_count_ >= kWindow) [[unlikely]] {
    previous_min_ = current_min_;
    previous_min_valid_ = current_min_valid_;
    current_min_valid_ = false;
    window_count_ = 0;
  }
  current_min_ = current_min_valid_ ? std::min(current_min_, transit) : transit;
  current_min_valid_ = true;
  const int32_t base = previous_min_valid_ ? std::min(current_min_, previous_min_) : current_min_;

  const uint64_t delay = static_cast<uint64_t>(int64_t{transit} - base);
  // A delay under one frame, the steady case, is bin 0 without a division.
  const uint32_t frame = frame_len_ == 0 ? 1 : frame_len_;
  const uint64_t bin = delay < frame ? 0 : std::min<uint64_t>(delay / frame, kBins - 1);
  saturating_increment(bins_[bin]);
  saturating_increment(total_);

  if (decay_count_ >= kDecayEvery) [[unlikely]] halve_bins();
}

void ArrivalStats::halve_bins() {
  decay_count_ = 0;
  uint64_t sum = 0;
  for (uint32_t& b : bins_) {
    b >>= 1;
    sum += b;
  }
  total_ = static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
}

uint16_t ArrivalStats::level() const {
  if (total_ == 0) return 1;
  const uint64_t goal = uint64_t{total_} * 98;
  uint64_t sum = 0;
  for (size_t j = 0; j < kBins; ++j) {
    sum += bins_[j];
    if (sum * 100 >= goal) return static_cast<uint16_t>(j + 1);
  }
  return kBins;
}

void ArrivalStats::restart() {
  have_transit_ = false;
  last_transit_ = 0;
  current_min_valid_ = false;
  previous_min_valid_ = false;
  window_count_ = 0;
  candidate_step_ = 0;
  repeats_ = 0;
  have_last_ = false;
}

}  // namespace tavrin::rtp
