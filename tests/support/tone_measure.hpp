// A test tone and its measure: a sine of a given frequency and amplitude,
// and how far the tone stands above everything else in a stretch of played
// samples, read by a Goertzel filter. Shared by the tests that carry audio
// from one end of a call to the other (engine ends joined by hand, agents on
// virtual time, peers over loopback).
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

// The tone's share of the samples' energy against the rest, in dB, by a
// Goertzel filter at the frequency (which should fall on a bin of the
// window, as 1 kHz does at 8000 Hz over a multiple of 8 samples).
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
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;  // |X(k)|^2
  const double tone_energy = 2 * power / n;
  const double rest = std::max(total - tone_energy, 1e-9);
  return 10 * std::log10(tone_energy / rest);
}

// The share of the samples' energy that falls on `frequency`'s bin when the
// samples are cut into 20 ms blocks (each one 50 Hz bin wide), summed over
// the blocks: about 1 for a clean tone on a multiple of 50 Hz, about 0 for
// audio without it. A partial block at the end is left out.
inline double tone_share(std::span<const int16_t> samples, double frequency, uint32_t rate) {
  const size_t block = rate / 50;
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
  double at_tone = 0, total = 0;
  for (size_t start = 0; block != 0 && start + block <= samples.size(); start += block) {
    double s1 = 0, s2 = 0;
    for (int16_t sample : samples.subspan(start, block)) {
      const double s0 = sample + coefficient * s1 - s2;
      s2 = s1;
      s1 = s0;
      total += static_cast<double>(sample) * sample;
    }
    at_tone += 2 * (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / static_cast<double>(block);
  }
  return total > 0 ? at_tone / total : 0;
}

}  // namespace tavrin::test
