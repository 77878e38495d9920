// A stream's statistics as the quality estimate's input.
#include "engine/session/quality_estimate.hpp"

namespace tavrin::engine {

QualityInput quality_input(const StreamStatistics& statistics) {
  return QualityInput{.round_trip = statistics.round_trip,
                      .received = statistics.quality.received,
                      .lost = statistics.quality.lost,
                      .jitter = statistics.quality.jitter,
                      .delay = statistics.quality.delay};
}

QualityEstimate call_quality_estimate(const StreamStatistics& statistics) {
  return call_quality_estimate(quality_input(statistics));
}

}  // namespace tavrin::engine
