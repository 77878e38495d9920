// call_quality_estimate: how good a call's audio is, from its reception
// figures: loss, one-way delay, the ITU-T G.107 E-model rating R for
// concealed G.711 with the MOS it predicts, and a grade of 1 (good) to 3
// (poor). The network test reports it for its echo call.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/stream_statistics.hpp"
#include "util/time.hpp"

namespace tavrin::engine {

struct QualityInput {
  std::optional<util::Duration> round_trip;
  uint64_t received = 0;
  uint64_t lost = 0;
  util::Duration jitter;
  util::Duration delay;  // the jitter buffer's playout delay
};

struct QualityEstimate {
  util::Duration jitter;
  std::optional<util::Duration> round_trip;
  uint32_t one_way_delay_ms = 0;
  double loss_percent = 100.0;
  float mos = 1.0f;      // conversational MOS
  uint8_t r_factor = 0;  // 0 to 100
  uint8_t grade = 3;     // 1 good, 2 fair, 3 poor
};

QualityEstimate call_quality_estimate(const QualityInput& input);
// The estimate of a media session's stream from its statistics record.
QualityEstimate call_quality_estimate(const StreamStatistics& statistics);

}  // namespace tavrin::engine
