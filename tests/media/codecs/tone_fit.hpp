// A least-squares fit of a sine of known frequency, for measuring what a
// codec or converter does to a test tone: its amplitude, its phase and the
// ratio of its power to everything else left in the signal.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>

namespace tavrin::media::codec_test {

struct ToneFit {
  double amplitude = 0.0;
  double phase = 0.0;   // of a cosine at time zero; a sine starting at zero has pi / 2
  double snr_db = 0.0;  // the tone's power over the residue's (noise, images, distortion, offset)
};

// Fits over the samples, sample i lying at time (time_origin + i) / rate. The
// fit is exact when the samples span a whole number of the tone's periods.
inline ToneFit fit_tone(std::span<const int16_t> samples, double frequency, double rate, size_t time_origin = 0) {
  const auto angle = [&](size_t i) {
    return 2.0 * std::numbers::pi * frequency * static_cast<double>(time_origin + i) / rate;
  };
  double re = 0.0, im = 0.0;
  for (size_t i = 0; i < samples.size(); ++i) {
    re += samples[i] * std::cos(angle(i));
    im += samples[i] * std::sin(angle(i));
  }
  const double n = static_cast<double>(samples.size());
  const double c = 2.0 * re / n, s = 2.0 * im / n;
  double residue = 0.0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const double e = samples[i] - (c * std::cos(angle(i)) + s * std::sin(angle(i)));
    residue += e * e;
  }
  ToneFit fit;
  fit.amplitude = std::hypot(c, s);
  fit.phase = std::atan2(s, c);
  fit.snr_db = 10.0 * std::log10((fit.amplitude * fit.amplitude / 2.0) / std::max(residue / n, 1e-12));
  return fit;
}

}  // namespace tavrin::media::codec_test
