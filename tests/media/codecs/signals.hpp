// Test signals and level measurements shared by the codec tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace tavrin::media::codec_test {

// A sine of the given peak amplitude, frequency and rate.
inline std::vector<int16_t> sine(size_t count, double frequency, double rate, double amplitude,
                                 double phase = 0.0) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    out[i] = static_cast<int16_t>(
        std::lround(amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate + phase)));
  }
  return out;
}

// A repeatable pseudo-random sequence (xorshift) scaled to the given peak.
inline std::vector<int16_t> noise(size_t count, int32_t peak, uint64_t seed) {
  std::vector<int16_t> out(count);
  uint64_t s = seed;
  for (auto& v : out) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    const int64_t r = static_cast<int64_t>(s >> 48) - 32768;
    v = static_cast<int16_t>(r * peak / 32768);
  }
  return out;
}

// A speech-like test signal: a 140 Hz pulse-rich voiced sound with a slow
// syllabic envelope.
inline std::vector<int16_t> voiced(size_t count, double rate, double amplitude) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0.0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2.0 * std::numbers::pi * 140.0 * h * t) / h;
    const double envelope = 0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 4.0 * t);
    out[i] = static_cast<int16_t>(std::lround(amplitude * 0.5 * envelope * v));
  }
  return out;
}

inline double rms(std::span<const int16_t> samples) {
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  for (int16_t s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

inline double db(double ratio) { return 20.0 * std::log10(ratio); }

// The amplitude and phase of one frequency in the samples (a single-bin DFT).
inline double tone_amplitude(std::span<const int16_t> samples, double frequency, double rate) {
  double re = 0.0;
  double im = 0.0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const double a = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
    re += samples[i] * std::cos(a);
    im += samples[i] * std::sin(a);
  }
  return 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(samples.size());
}

// The frequency among candidates between lo and hi (1 Hz steps) with the most energy.
inline double dominant_frequency(std::span<const int16_t> samples, double rate, double lo, double hi) {
  double best = lo;
  double best_amplitude = -1.0;
  for (double f = lo; f <= hi; f += 1.0) {
    const double a = tone_amplitude(samples, f, rate);
    if (a > best_amplitude) {
      best_amplitude = a;
      best = f;
    }
  }
  return best;
}

}  // namespace tavrin::media::codec_test
