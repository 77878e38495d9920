// The E-model of ITU-T G.107 with its default values.
#include "rtp/call_quality_score.hpp"

#include <algorithm>
#include <cmath>

#include "rtp/voip_metrics_block.hpp"

namespace tavrin::rtp {

namespace {
// Computes a call's rating by subtracting a delay and a loss impairment from the constant below,
// then maps ratings to MOS values and packs them into byte fields. The listening score leaves out
// the delay impairment; the conversational score and the R factor include it.
constexpr double kRoMinusIs = 93.2;

uint8_t tenths_of_mos(double rating) {
  return static_cast<uint8_t>(std::clamp(std::round(10.0 * emodel_mos(std::clamp(rating, 0.0, 100.0))), 10.0, 50.0));
}
}  // namespace

double emodel_delay_impairment(double ta_ms) {
  // The negated test also sends NaN to 0. The formula is 0 at 100 ms too, so the curve has no jump
  // there; 200 ms gives about 3.
  if (!(ta_ms > 100.0)) return 0.0;
  const double x = std::log2(ta_ms / 100.0);
  return 25.0 * (std::pow(1.0 + std::pow(x, 6.0), 1.0 / 6.0) - 3.0 * std::pow(1.0 + std::pow(x / 3.0, 6.0), 1.0 / 6.0) +
                 2.0);
}

double emodel_effective_impairment(const EmodelInput& input) {
  // NaN counts as no loss.
  const double ppl = input.ppl > 0.0 ? std::min(input.ppl, 100.0) : 0.0;
  if (ppl <= 0.0) return input.ie;
  const double denominator = ppl / input.burst_r + input.bpl;
  if (!(denominator > 0.0)) return 95.0;
  // Loss moves the result from ie towards 95: ie 0, bpl 10, ppl 10 and burst_r 1 give 95 * 10 / 20
  // = 47.5.
  return input.ie + (95.0 - input.ie) * ppl / denominator;
}

double emodel_rating(const EmodelInput& input) {
  const double r = kRoMinusIs - emodel_delay_impairment(input.ta_ms) - emodel_effective_impairment(input);
  return std::isnan(r) ? 0.0 : std::clamp(r, 0.0, 100.0);
}

double emodel_mos(double rating) {
  if (!(rating > 0.0)) return 1.0;
  if (rating >= 100.0) return 4.5;
  return 1.0 + 0.035 * rating + rating * (rating - 60.0) * (100.0 - rating) * 7e-6;
}

CallQualityScore call_quality_score(const EmodelInput& input) {
  CallQualityScore score;
  if (!input.present) return score;
  const double r = emodel_rating(input);
  score.r_factor = static_cast<uint8_t>(std::min(std::round(r), 255.0));
  score.mos_lq = tenths_of_mos(kRoMinusIs - emodel_effective_impairment(input));
  score.mos_cq = tenths_of_mos(r);
  score.ext_r_factor = kMetricUnavailable;
  return score;
}

}  // namespace tavrin::rtp
