// The call quality estimate with the E-model of ITU-T G.107 (Ro - Is = 93.2,
// A = 0; G.711 with concealment: Ie 0, Bpl 25.1, random loss BurstR 1).
#include "engine/call_quality.hpp"

#include <algorithm>
#include <cmath>

namespace tavrin::engine {

namespace {

constexpr double kIe = 0.0;
constexpr double kBpl = 25.1;
constexpr double kBurstR = 1.0;

// G.107 Annex B: the MOS a rating predicts.
double mos_of(double r) {
  if (r <= 0.0) return 1.0;
  if (r >= 100.0) return 4.5;
  return 1.0 + 0.035 * r + r * (r - 60.0) * (100.0 - r) * 7e-6;
}

// The delay impairment Id of a one-way delay in ms.
double delay_impairment(double ta) {
  if (ta <= 100.0) return 0.0;
  double x = std::log2(ta / 100.0);
  return 25.0 * (std::pow(1.0 + std::pow(x, 6.0), 1.0 / 6.0) - 3.0 * std::pow(1.0 + std::pow(x / 3.0, 6.0), 1.0 / 6.0) +
                 2.0);
}

}  // namespace

QualityEstimate call_quality_estimate(const QualityInput& input) {
  QualityEstimate estimate;
  estimate.jitter = input.jitter;
  estimate.round_trip = input.round_trip;
  uint64_t due = input.received > UINT64_MAX - input.lost ? UINT64_MAX : input.received + input.lost;
  estimate.loss_percent = due == 0 ? 100.0 : static_cast<double>(input.lost) * 100.0 / static_cast<double>(due);

  util::Duration half_trip = input.round_trip ? util::Duration::from_nanos(input.round_trip->as_nanos_saturating() / 2)
                                              : util::Duration{};
  uint64_t one_way = half_trip.saturating_add(input.delay).as_millis();
  estimate.one_way_delay_ms = static_cast<uint32_t>(std::min<uint64_t>(one_way, UINT32_MAX));

  double ppl = std::clamp(estimate.loss_percent, 0.0, 100.0);
  double ie_eff = ppl > 0.0 ? kIe + (95.0 - kIe) * ppl / (ppl / kBurstR + kBpl) : kIe;
  double r = std::clamp(93.2 - delay_impairment(static_cast<double>(estimate.one_way_delay_ms)) - ie_eff, 0.0, 100.0);
  estimate.r_factor = static_cast<uint8_t>(std::lround(r));
  double mos_tenths = std::clamp(std::round(mos_of(r) * 10.0), 10.0, 50.0);
  estimate.mos = static_cast<float>(mos_tenths / 10.0);

  if (input.received == 0) {
    estimate.grade = 3;
    return estimate;
  }
  uint8_t round_trip_grade = 0;
  if (input.round_trip) {
    util::Duration trip = *input.round_trip;
    round_trip_grade = trip <= util::Duration::from_millis(300) ? 1 : trip <= util::Duration::from_millis(600) ? 2 : 3;
  }
  double loss = estimate.loss_percent;
  uint8_t loss_grade = loss < 1.0 ? 1 : loss < 3.0 ? 2 : 3;
  uint8_t jitter_grade = input.jitter <= util::Duration::from_millis(20)   ? loss_grade
                         : input.jitter <= util::Duration::from_millis(50) ? (loss < 3.0 ? 2 : 3)
                                                                           : 3;
  uint8_t grade = std::max(round_trip_grade, jitter_grade);
  if (estimate.mos >= 4.0f) {
    estimate.grade = grade;
  } else if (estimate.mos >= 3.6f) {
    estimate.grade = std::max<uint8_t>(grade, 2);
  } else {
    estimate.grade = 3;
  }
  return estimate;
}

}  // namespace tavrin::engine
