// The playout buffer's delay measurement.
#include "rtp/arrival_stats.hpp"

#include <algorithm>
#include <limits>

namespace tavrin::rtp {

ArrivalStats::ArrivalStats(uint32_t clock_rate, uint32_t frame_ticks)
    : clock_rate_(clock_rate == 0 ? 1 : clock_rate), frame_len_(frame_ticks == 0 ? 1 : frame_ticks) {}

// record() and level() are inline in the header.

void ArrivalStats::halve_bins() {
  decay_count_ = 0;
  uint64_t sum = 0;
  for (uint32_t& b : bins_) {
    b >>= 1;
    sum += b;
  }
  total_ = static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
}

void ArrivalStats::restart() {
  last_transit_ = 0;
  current_min_ = kNoMinimum;
  previous_min_ = kNoMinimum;
  window_count_ = 0;
  candidate_step_ = 0;
  repeats_ = 0;
  have_last_ = false;
}

}  // namespace tavrin::rtp
