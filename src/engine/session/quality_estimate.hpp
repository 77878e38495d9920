// The quality estimate of a call's media stream: its statistics record read
// as the estimate's input (round trip, packets received and lost, jitter and
// the playout delay) and graded by call_quality_estimate.
#pragma once

#include "engine/call_quality.hpp"
#include "engine/stream_statistics.hpp"

namespace tavrin::engine {

QualityInput quality_input(const StreamStatistics& statistics);
QualityEstimate call_quality_estimate(const StreamStatistics& statistics);

}  // namespace tavrin::engine
