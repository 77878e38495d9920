// The dBm0 scale and the phasor oscillator of the tone synthesisers.
#include "media/inband/oscillator.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavrin::media::inband {

namespace {
constexpr double kFullScaleDbm0 = 3.14;
}

// The divisor of 20 makes this an amplitude ratio, so +3.14 dBm0 gives exactly 32768, one more
// than the largest positive 16-bit sample.
double dbm0_amplitude(double level_dbm0) { return 32768.0 * std::pow(10.0, (level_dbm0 - kFullScaleDbm0) / 20.0); }

double dbm0_power(double level_dbm0) {
  const double a = dbm0_amplitude(level_dbm0);
  return a * a / 2.0;
}

PhasorOscillator PhasorOscillator::at(double frequency, uint32_t rate, double amplitude) {
  const double hz = rate == 0 ? 1.0 : static_cast<double>(rate);
  const double omega = 2.0 * std::numbers::pi * frequency / hz;
  return PhasorOscillator{.step_re = std::cos(omega), .step_im = std::sin(omega), .amplitude = amplitude};
}

void PhasorOscillator::advance() {
  const double next_re = re * step_re - im * step_im;
  const double next_im = re * step_im + im * step_re;
  // One Newton step towards 1 / sqrt(length²), accurate only near length 1: a squared length of
  // 1.0002 gives 0.9999, without a square root.
  const double correction = 1.5 - (next_re * next_re + next_im * next_im) / 2.0;
  re = next_re * correction;
  im = next_im * correction;
}

int16_t saturate_sample(double sum) {
  const double v = std::round(sum);
  // std::clamp would pass a NaN through, and converting that to an integer is undefined.
  if (std::isnan(v)) return 0;
  return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
}

}  // namespace tavrin::media::inband
