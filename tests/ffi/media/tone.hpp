// A test tone and its measure, until the shared one reaches the support
// folder: a sine of a given frequency and amplitude, and how far the tone
// stands above everything else in a stretch of played samples, read by a
// Goertzel filter at the tone's frequency (which should fall on a bin of the
// window, as 1 kHz does over 20 ms at 8000, 16000 and 48000 Hz).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace tavrin::test {

inline std::vector<int16_t> tone(size_t count, double frequency, double amplitude, uint32_t rate) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * frequency * i / rate)));
  }
  return out;
}

// The tone's energy against the rest's, in dB.
inline double tone_snr_db(std::span<const int16_t> samples, double frequency, uint32_t rate) {
  const double n = static_cast<double>(samples.size());
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
  double s1 = 0, s2 = 0, total = 0;
  for (int16_t sample : samples) {
    const double s0 = sample + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
    total += static_cast<double>(sample) * sample;
  }
  const double tone_energy = 2 * (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / n;
  return 10 * std::log10(tone_energy / std::max(total - tone_energy, 1e-9));
}

}  // namespace tavrin::test
