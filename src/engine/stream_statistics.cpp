// The headroom score of a stream's statistics.
#include "engine/stream_statistics.hpp"

#include <algorithm>

namespace tavrin::engine {

float headroom_score(const StreamStatistics& statistics) {
  // A loss rate that is not a number counts as no loss rather than poisoning the score.
  double loss_rate = statistics.quality.loss_rate;
  if (!(loss_rate >= 0.0)) loss_rate = 0.0;
  double loss_term = loss_rate * 100.0 / 20.0;
  double delay_term = 2.0 * statistics.quality.delay.as_secs_f64();
  double round_trip_term = statistics.round_trip ? statistics.round_trip->as_secs_f64() / 0.8 : 0.0;
  double worst = std::max({loss_term, delay_term, round_trip_term});
  return static_cast<float>(100.0 * (1.0 - std::min(1.0, worst)));
}

}  // namespace tavrin::engine
