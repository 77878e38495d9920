// Beep blocks by sinusoidal prediction, and beeps from runs of them.
#include "media/inband/beep.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "media/inband/oscillator.hpp"

namespace tavrin::media::inband {

// Audio is reduced to running sums per 10 ms block, and consecutive blocks of nearly one frequency
// form a run that may be a beep. BeepTracker's sample() adds to the sums, end_block() has the
// detector judge them and extends or closes the run, and finish_run() checks its length. A beep is
// therefore reported only after a block that does not continue it.
BeepDetector::BeepDetector(bool wideband, double low_hz, double high_hz, double minimum_dbm0,
                           double prediction_gain_db)
    : rate_(wideband ? 16000 : 8000),
      block_length_(wideband ? 160 : 80),
      lag_(wideband ? 4 : 2),
      low_(low_hz),
      high_(high_hz),
      minimum_power_(dbm0_power(minimum_dbm0)),
      ratio_(std::pow(10.0, prediction_gain_db / 10.0)) {}

BeepBlock BeepDetector::process(const BeepSums& s) const {
  if (s.energy / static_cast<double>(block_length_) < minimum_power_) return {};
  if (!(s.lag1 > 0.0) || !(s.lagk > 0.0)) return {};
  // Squared error left by the best-fitting coefficient, cross1 / lag1. At the default 15 dB, the
  // block's energy must be at least about 31.6 times this error at both lags.
  const double residual1 = s.pair1 - s.cross1 * s.cross1 / s.lag1;
  const double residualk = s.pairk - s.crossk * s.crossk / s.lagk;
  if (s.energy < ratio_ * std::max(residual1, 0.0)) return {};
  if (s.energy < ratio_ * std::max(residualk, 0.0)) return {};
  // Rounding can push the ratio just past 1, where acos gives NaN. At 8000 Hz a cosine of 0.7071
  // yields 1000 Hz.
  const double cosine = std::clamp(s.cross1 / s.lag1 / 2.0, -1.0, 1.0);
  const double frequency = std::acos(cosine) * rate_ / (2.0 * std::numbers::pi);
  return {frequency >= low_ && frequency <= high_, frequency};
}

std::string BeepConfigError::message() const {
  return "beep_min_ms is " + std::to_string(minimum) + " and beep_max_ms " + std::to_string(maximum) +
         ", so no beep can be heard";
}

std::expected<BeepTracker, BeepConfigError> BeepTracker::create(bool wideband, const BeepConfig& config) {
  if (config.beep_max_ms < config.beep_min_ms) {
    return std::unexpected(BeepConfigError{config.beep_min_ms, config.beep_max_ms});
  }
  return BeepTracker(wideband, config);
}

BeepTracker::BeepTracker(bool wideband, const BeepConfig& config) : detector_(wideband), config_(config) {}

std::optional<BeepHeard> BeepTracker::sample(int16_t sample) {
  const double x = sample;
  const size_t k = detector_.second_lag();
  const double x1 = past_[0], x2 = past_[1], xk = past_[k - 1], x2k = past_[2 * k - 1];
  sums_.energy += x * x;
  sums_.lag1 += x1 * x1;
  sums_.cross1 += (x + x2) * x1;
  sums_.pair1 += (x + x2) * (x + x2);
  sums_.lagk += xk * xk;
  sums_.crossk += (x + x2k) * xk;
  sums_.pairk += (x + x2k) * (x + x2k);
  // Shifts only after the sums have used the old values; the history carries over between blocks,
  // unlike the sums.
  std::move_backward(past_.begin(), past_.end() - 1, past_.end());
  past_[0] = x;
  ++now_;
  if (++filled_ < detector_.block_length()) return std::nullopt;
  return end_block();
}

std::optional<BeepHeard> BeepTracker::end_block() {
  const BeepBlock block = detector_.process(sums_);
  sums_ = {};
  filled_ = 0;
  // Compares with the run's first block, so slow drift cannot add up: a run begun at 1000 Hz
  // accepts 980 to 1020 by default.
  if (block.beep && run_blocks_ > 0 &&
      std::fabs(block.frequency - run_frequency_) <= config_.stability * run_frequency_) {
    ++run_blocks_;
    return std::nullopt;
  }
  // Must precede the assignments below, which overwrite the old run; a beep at a new frequency
  // both closes one run and opens the next.
  std::optional<BeepHeard> heard = finish_run();
  if (block.beep) {
    run_blocks_ = 1;
    run_frequency_ = block.frequency;
  }
  return heard;
}

// The run that just ended is a beep when its length is within the bounds.
std::optional<BeepHeard> BeepTracker::finish_run() {
  const size_t blocks = run_blocks_;
  run_blocks_ = 0;
  if (blocks == 0) return std::nullopt;
  const uint64_t ms = uint64_t{blocks} * 10;
  if (ms < config_.beep_min_ms || ms > config_.beep_max_ms) return std::nullopt;
  // now_ already includes the block that ended the run, so one block is taken off.
  return BeepHeard{run_frequency_, static_cast<uint32_t>(ms),
                   now_ - detector_.block_length()};
}

}  // namespace tavrin::media::inband
