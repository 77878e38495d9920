// Builds the resampler's filter table: a Blackman-windowed sinc whose cutoff
// is 0.914 of the lower rate's Nyquist frequency, sampled at L times the input
// rate over +-32 K high-rate steps (K = max(L, M)), then split into phases and
// normalised so each phase has unity gain.
#include "media/resample_table.hpp"

#include <algorithm>

namespace tavrin::media {
namespace {

constexpr int64_t kOne = int64_t{1} << 30;   // 1.0 in Q30, and pi as an angle
constexpr int64_t kHalf = int64_t{1} << 29;  // pi / 2 as an angle
constexpr int64_t kPi = 3373259426;          // pi in Q30
constexpr int64_t kBlackman008 = 85899346;   // 0.08 in Q30
constexpr int64_t kBlackman042 = 450971566;  // 0.42 in Q30

// sin of an angle in [0, 2^29] (2^30 standing for pi): the Taylor series to
// the eleventh power in Horner form.
int64_t sin_poly(int64_t x) {
  const int64_t g = (x * kPi) >> 30;
  const int64_t h = (g * g) >> 30;
  int64_t s = kOne - h / 110;
  for (int64_t divisor : {72, 42, 20, 6}) {
    const int64_t t = (s * h) >> 30;
    s = kOne - t / divisor;
  }
  return (s * g) >> 30;
}

int64_t non_negative_mod(int64_t a, int64_t m) {
  const int64_t r = a % m;
  return r < 0 ? r + m : r;
}

// Folds an angle in [0, pi) to [0, pi/2] around pi/2.
int64_t fold(int64_t f) { return f <= kHalf ? f : kOne - f; }

}  // namespace

int64_t cos_q30(int64_t a, int64_t b) {
  const int64_t c = non_negative_mod(a, 2 * b);
  const int64_t theta = (c * kOne) / b;
  const int64_t e = (theta + kHalf) & (2 * kOne - 1);
  const int64_t f = e < kOne ? e : e - kOne;
  const int64_t value = sin_poly(fold(f));
  return e >= kOne ? -value : value;
}

int64_t sin_q30(int64_t a, int64_t b) {
  const int64_t c = non_negative_mod(a, 2 * b);
  const int64_t r = (c * kOne) / b;
  const int64_t f = r < kOne ? r : r - kOne;
  const int64_t value = sin_poly(fold(f));
  return (r & kOne) != 0 ? -value : value;
}

std::vector<int16_t> build_resample_table(uint32_t phases, uint32_t step, uint32_t taps) {
  const int64_t l = phases;
  const int64_t n = taps;
  const int64_t k_max = std::max<int64_t>(phases, step);
  const int64_t span = 32 * k_max;
  std::vector<int16_t> table(static_cast<size_t>(l * n));
  std::vector<int64_t> raw(static_cast<size_t>(n));

  for (int64_t j = 0; j < l; ++j) {
    int64_t sum = 0;
    for (int64_t k = 0; k < n; ++k) {
      const int64_t v = (k + 1 - n / 2) * l - j;
      int64_t value = 0;
      if ((v < 0 ? -v : v) < span) {
        const int64_t w = (cos_q30(v, span) >> 1) + ((cos_q30(2 * v, span) * kBlackman008) >> 30);
        if (w != -kBlackman042) {
          const int64_t window = w + kBlackman042;
          int64_t sinc = kOne;
          if (v != 0) {
            __extension__ using Wide = __int128;
            const auto p = static_cast<int64_t>(static_cast<Wide>(v) * 914 * kPi / (1000 * k_max));
            if (p != 0) sinc = (sin_q30(914 * v, 1000 * k_max) * kOne) / p;
          }
          value = (sinc * window) >> 30;
        }
      }
      raw[static_cast<size_t>(k)] = value;
      sum += value;
    }

    // Normalise through the running sum so the phase adds up to exactly 32768.
    const int64_t c = sum < 2 ? 1 : sum;
    const int64_t d = c >> 1;
    int64_t running = 0;
    int64_t previous = 0;
    for (int64_t k = 0; k < n; ++k) {
      running += raw[static_cast<size_t>(k)];
      const int64_t scaled = running * 32768;
      const int64_t g = scaled >= 0 ? (scaled + d) / c : (scaled - d) / c;
      table[static_cast<size_t>(j * n + k)] = static_cast<int16_t>(std::clamp<int64_t>(g - previous, -32768, 32767));
      previous = g;
    }
  }
  return table;
}

}  // namespace tavrin::media
