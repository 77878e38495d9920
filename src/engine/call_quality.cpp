// The call quality estimate: the library's E-model (rtp::call_quality_score)
// for G.711 with concealment (Ie 0, Bpl 25.1, random loss BurstR 1).
#include "engine/call_quality.hpp"

#include <algorithm>

#include "rtp/call_quality_score.hpp"

namespace tavrin::engine {

namespace {

// Packet counts and delays are reduced to a loss percentage and a one-way delay, the E-model turns
// these into R and MOS, and thresholds then set the grade. A higher grade is worse, so partial
// grades are combined by taking the larger. The overload for stream statistics only repacks its
// fields for the first function.
constexpr double kIe = 0.0;
constexpr double kBpl = 25.1;
constexpr double kBurstR = 1.0;

}  // namespace

QualityEstimate call_quality_estimate(const QualityInput& input) {
  QualityEstimate estimate;
  estimate.jitter = input.jitter;
  estimate.round_trip = input.round_trip;
  // The sum stops at UINT64_MAX; wrapping would leave a small divisor and a loss far above 100
  // percent.
  uint64_t due = input.received > UINT64_MAX - input.lost ? UINT64_MAX : input.received + input.lost;
  // 97 received and 3 lost give 3.0 percent. With nothing due the loss counts as total.
  estimate.loss_percent = due == 0 ? 100.0 : static_cast<double>(input.lost) * 100.0 / static_cast<double>(due);

  // An unknown round trip adds nothing, leaving the playout delay alone. A 120 ms trip with 40 ms
  // of playout gives 60 + 40 = 100 ms.
  util::Duration half_trip = input.round_trip ? util::Duration::from_nanos(input.round_trip->as_nanos_saturating() / 2)
                                              : util::Duration{};
  uint64_t one_way = half_trip.saturating_add(input.delay).as_millis();
  estimate.one_way_delay_ms = static_cast<uint32_t>(std::min<uint64_t>(one_way, UINT32_MAX));

  const rtp::CallQualityScore score = rtp::call_quality_score({.present = true,
                                                                .ie = kIe,
                                                                .bpl = kBpl,
                                                                .ppl = estimate.loss_percent,
                                                                .burst_r = kBurstR,
                                                                .ta_ms = estimate.one_way_delay_ms});
  estimate.r_factor = score.r_factor;
  // The score holds MOS in tenths, so 41 becomes 4.1.
  estimate.mos = static_cast<float>(score.mos_cq) / 10.0f;

  if (input.received == 0) {
    estimate.grade = 3;
    return estimate;
  }
  // Zero marks an unknown round trip and never wins the maximum below, leaving the grade to loss
  // and jitter.
  uint8_t round_trip_grade = 0;
  if (input.round_trip) {
    util::Duration trip = *input.round_trip;
    round_trip_grade = trip <= util::Duration::from_millis(300) ? 1 : trip <= util::Duration::from_millis(600) ? 2 : 3;
  }
  double loss = estimate.loss_percent;
  uint8_t loss_grade = loss < 1.0 ? 1 : loss < 3.0 ? 2 : 3;
  // Jitter can only worsen the loss grade: 0.5 percent loss grades 1, but with 30 ms of jitter it
  // becomes 2, and above 50 ms it is 3.
  uint8_t jitter_grade = input.jitter <= util::Duration::from_millis(20)   ? loss_grade
                         : input.jitter <= util::Duration::from_millis(50) ? (loss < 3.0 ? 2 : 3)
                                                                           : 3;
  uint8_t grade = std::max(round_trip_grade, jitter_grade);
  if (estimate.mos >= 4.0f) {
    estimate.grade = grade;
  } else if (estimate.mos >= 3.6f) {
    // A middling MOS rules out grade 1: 3.8 turns a 1 into a 2 and leaves a 3 alone.
    estimate.grade = std::max<uint8_t>(grade, 2);
  } else {
    estimate.grade = 3;
  }
  return estimate;
}

QualityEstimate call_quality_estimate(const StreamStatistics& statistics) {
  return call_quality_estimate(QualityInput{.round_trip = statistics.round_trip,
                                            .received = statistics.quality.received,
                                            .lost = statistics.quality.lost,
                                            .jitter = statistics.quality.jitter,
                                            .delay = statistics.quality.delay});
}

}  // namespace tavrin::engine
