// Signals the in-band tests synthesise: sums of sines at dBm0 levels, white
// noise at a given power, and speech-like sound (voiced and unvoiced sources
// shaped by moving formant resonances under a syllabic envelope).
#pragma once
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "media/inband/dtmf.hpp"
#include "media/resample.hpp"

namespace tavrin::media::inband_test {

struct Sine {
  double frequency = 0.0;
  double level_dbm0 = -10.0;
};

inline int16_t clip(double v) {
  return static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
}

// Adds the sines over [start, start + length) of out.
inline void add_sines(std::span<int16_t> out, uint32_t rate, std::span<const Sine> sines, size_t start,
                      size_t length) {
  for (size_t i = start; i < start + length && i < out.size(); ++i) {
    double v = out[i];
    for (const Sine& s : sines) {
      v += media::inband::dbm0_amplitude(s.level_dbm0) *
           std::sin(2.0 * std::numbers::pi * s.frequency * static_cast<double>(i - start) / rate);
    }
    out[i] = clip(v);
  }
}

inline double mean_power(std::span<const int16_t> x) {
  double sum = 0.0;
  for (int16_t v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : sum / static_cast<double>(x.size());
}

// Adds Gaussian white noise of the given power (mean square).
inline void add_noise(std::span<int16_t> out, double power, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, std::sqrt(power));
  for (int16_t& v : out) v = clip(v + normal(rng));
}

// Speech-like sound: syllables of 100 to 350 ms separated by short gaps;
// each is voiced (a glottal pulse train at a gliding pitch of 80 to 300 Hz)
// or unvoiced (noise), shaped by three formant resonators that glide between
// random targets, at a loudness that varies from syllable to syllable.
inline std::vector<int16_t> speech_like(uint32_t rate, double seconds, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  const size_t total = static_cast<size_t>(seconds * rate);
  std::vector<double> raw(total, 0.0);
  struct Resonator {
    double y1 = 0, y2 = 0;
    double run(double x, double f, double bw, uint32_t rate) {
      const double r = std::exp(-std::numbers::pi * bw / rate);
      const double c = 2.0 * r * std::cos(2.0 * std::numbers::pi * f / rate);
      const double y = (1.0 - r) * x + c * y1 - r * r * y2;
      y2 = y1;
      y1 = y;
      return y;
    }
  };
  Resonator formant[3];
  const double low[3] = {250, 800, 1800}, high[3] = {900, 2300, 3400};
  double phase = 0.0;
  size_t i = 0;
  while (i < total) {
    const size_t syllable = static_cast<size_t>((0.10 + 0.25 * u(rng)) * rate);
    const size_t gap = static_cast<size_t>((0.02 + 0.15 * u(rng)) * rate);
    const bool voiced = u(rng) < 0.75;
    double f_from[3], f_to[3];
    for (int k = 0; k < 3; ++k) {
      f_from[k] = low[k] + (high[k] - low[k]) * u(rng);
      f_to[k] = low[k] + (high[k] - low[k]) * u(rng);
    }
    const double pitch_from = 80.0 + 220.0 * u(rng), pitch_to = pitch_from * (0.8 + 0.4 * u(rng));
    const double loudness = 2000.0 + 14000.0 * u(rng);
    for (size_t j = 0; j < syllable && i < total; ++j, ++i) {
      const double t = static_cast<double>(j) / static_cast<double>(syllable);
      const double envelope = std::sin(std::numbers::pi * t);
      double source;
      if (voiced) {
        phase += (pitch_from + (pitch_to - pitch_from) * t) / rate;
        source = 0.0;
        if (phase >= 1.0) {
          phase -= 1.0;
          source = 8.0;
        }
        source += 0.05 * normal(rng);
      } else {
        source = normal(rng);
      }
      double v = 0.0;
      for (int k = 0; k < 3; ++k) {
        const double f = f_from[k] + (f_to[k] - f_from[k]) * t;
        v += formant[k].run(source, f, 60.0 + 40.0 * k, rate) / (1 + k);
      }
      raw[i] = loudness * envelope * v;
    }
    i += gap;
  }
  // Scale to a long-term level of -18 dBm0, loud syllables peaking well above.
  double sum = 0.0;
  for (double v : raw) sum += v * v;
  const double rms = std::sqrt(sum / static_cast<double>(total ? total : 1));
  const double target = media::inband::dbm0_amplitude(-18.0) / std::sqrt(2.0);
  std::vector<int16_t> out(total, 0);
  for (size_t k = 0; k < total; ++k) out[k] = clip(rms > 0 ? raw[k] * target / rms : 0.0);
  return out;
}

// Moves audio to another rate with the library's resampler, flushing the
// filter's look-ahead with a little silence.
inline std::vector<int16_t> resample(std::span<const int16_t> in, uint32_t from, uint32_t to) {
  auto r = Resampler::create(from, to);
  EXPECT_TRUE(r.has_value());
  std::vector<int16_t> padded(in.begin(), in.end());
  padded.resize(padded.size() + from / 50, 0);
  std::vector<int16_t> out(r->max_output(padded.size()));
  out.resize(r->process(padded, out).value());
  return out;
}

}  // namespace tavrin::media::inband_test
