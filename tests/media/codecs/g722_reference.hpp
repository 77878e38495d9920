// The G.722 coder as it was written first, one sample pair at a time with
// plain loops, kept as the model that the library's faster coder must match
// byte for byte (encoder) and sample for sample (decoder). Do not speed it up.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "util/text.hpp"

namespace tavrin::media::g722_reference {

struct Band {
  int32_t signal_estimate = 0;
  int32_t pole_estimate = 0;
  int32_t zero_estimate = 0;
  int32_t log_scale = 0;
  int32_t scale = 0;
  int32_t reconstructed[3] = {};
  int32_t partial[3] = {};
  int32_t pole[3] = {};
  int32_t difference[7] = {};
  int32_t zero[7] = {};
};

namespace detail {

// The 24-tap filter is symmetric; these are its even-numbered taps. The
// odd-numbered taps are the same values in reverse order.
constexpr int32_t kQmf[12] = {3, -11, 12, 32, -210, 951, 3876, -805, 362, -156, 53, -11};

// Lower band: decision levels of the 6-bit quantiser, and the codes chosen
// for a negative and a non-negative difference in each interval.
constexpr int32_t kQ6[32] = {0,    35,   72,   110,  150,  190,  233,  276,  323,  370,  422,
                             473,  530,  587,  650,  714,  786,  858,  940,  1023, 1121, 1219,
                             1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919, 0,    0};
constexpr int32_t kCodeNegative[32] = {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24,
                                       23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13,
                                       12, 11, 10, 9,  8,  7,  6,  5,  4,  0};
constexpr int32_t kCodePositive[32] = {0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52,
                                       51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41,
                                       40, 39, 38, 37, 36, 35, 34, 33, 32, 0};

// Inverse quantiser outputs: 4-bit (predictor path) and 6-bit (output path)
// of the lower band, 2-bit of the higher band.
constexpr int32_t kQm4[16] = {0,     -20456, -12896, -8968, -6288, -4240, -2584, -1200,
                              20456, 12896,  8968,   6288,  4240,  2584,  1200,  0};
constexpr int32_t kQm6[64] = {
    -136,   -136,   -136,   -136,   -24808, -21904, -19008, -16704, -14984, -13512, -12280,
    -11192, -10232, -9360,  -8576,  -7856,  -7192,  -6576,  -6000,  -5456,  -4944,  -4464,
    -4008,  -3576,  -3168,  -2776,  -2400,  -2032,  -1688,  -1360,  -1040,  -728,   24808,
    21904,  19008,  16704,  14984,  13512,  12280,  11192,  10232,  9360,   8576,   7856,
    7192,   6576,   6000,   5456,   4944,   4464,   4008,   3576,   3168,   2776,   2400,
    2032,   1688,   1360,   1040,   728,    432,    136,    -432,   -136};
constexpr int32_t kQm2[4] = {-7408, -1616, 7408, 1616};

// Scale-factor adaptation: log-domain multipliers indexed by magnitude class.
constexpr int32_t kLowerMagnitude[16] = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
constexpr int32_t kLowerLogStep[8] = {-60, -30, 58, 172, 334, 538, 1198, 3042};
constexpr int32_t kHigherMagnitude[4] = {2, 1, 2, 1};
constexpr int32_t kHigherLogStep[3] = {0, -214, 798};
constexpr int32_t kHigherCodeNegative[3] = {0, 1, 0};
constexpr int32_t kHigherCodePositive[3] = {0, 3, 2};

// The antilogarithm table of the scale factor.
constexpr int32_t kAntilog[32] = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383,
                                  2435, 2489, 2543, 2599, 2656, 2714, 2774, 2834,
                                  2896, 2960, 3025, 3091, 3158, 3228, 3298, 3371,
                                  3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};

constexpr int32_t kLowerLogLimit = 18432;
constexpr int32_t kHigherLogLimit = 22528;

using util::saturate16;
inline int32_t limit_band(int32_t v) { return std::clamp<int32_t>(v, -16384, 16383); }

// Logarithmic scale-factor update (leakage 127/128) and its antilogarithm.
inline void adapt_scale(Band& band, int32_t log_step, int32_t log_limit, int32_t shift_base) {
  int32_t nb = ((band.log_scale * 127) >> 7) + log_step;
  band.log_scale = std::clamp<int32_t>(nb, 0, log_limit);
  const int32_t mantissa = (band.log_scale >> 6) & 31;
  const int32_t shift = shift_base - (band.log_scale >> 11);
  const int32_t value = shift < 0 ? (kAntilog[mantissa] << -shift) : (kAntilog[mantissa] >> shift);
  band.scale = value << 2;
}

// Updates the two-pole, six-zero predictor with a quantised difference and
// forms the next signal estimate.
inline void update_predictor(Band& band, int32_t d) {
  band.difference[0] = d;
  band.reconstructed[0] = saturate16(band.signal_estimate + d);
  band.partial[0] = saturate16(band.zero_estimate + d);

  // Second pole coefficient.
  int32_t sign0 = band.partial[0] >> 15;
  int32_t sign1 = band.partial[1] >> 15;
  int32_t sign2 = band.partial[2] >> 15;
  int32_t wd1 = saturate16(band.pole[1] * 4);
  int32_t wd2 = sign0 == sign1 ? -wd1 : wd1;
  if (wd2 > 32767) wd2 = 32767;
  int32_t wd3 = (wd2 >> 7) + (sign0 == sign2 ? 128 : -128);
  wd3 += (band.pole[2] * 32512) >> 15;
  const int32_t next_pole2 = std::clamp<int32_t>(wd3, -12288, 12288);

  // First pole coefficient, bounded by the second.
  wd1 = sign0 == sign1 ? 192 : -192;
  wd2 = (band.pole[1] * 32640) >> 15;
  int32_t next_pole1 = saturate16(wd1 + wd2);
  wd3 = saturate16(15360 - next_pole2);
  next_pole1 = std::clamp<int32_t>(next_pole1, -wd3, wd3);

  // Zero coefficients.
  int32_t next_zero[7] = {};
  const int32_t step = d == 0 ? 0 : 128;
  const int32_t d_sign = d >> 15;
  for (int i = 1; i < 7; ++i) {
    const int32_t s = band.difference[i] >> 15;
    const int32_t w = s == d_sign ? step : -step;
    next_zero[i] = saturate16(w + ((band.zero[i] * 32640) >> 15));
  }

  // Delays.
  for (int i = 6; i > 0; --i) {
    band.difference[i] = band.difference[i - 1];
    band.zero[i] = next_zero[i];
  }
  for (int i = 2; i > 0; --i) {
    band.reconstructed[i] = band.reconstructed[i - 1];
    band.partial[i] = band.partial[i - 1];
  }
  band.pole[1] = next_pole1;
  band.pole[2] = next_pole2;

  // Pole section.
  wd1 = saturate16(band.reconstructed[1] * 2);
  wd1 = (band.pole[1] * wd1) >> 15;
  wd2 = saturate16(band.reconstructed[2] * 2);
  wd2 = (band.pole[2] * wd2) >> 15;
  band.pole_estimate = saturate16(wd1 + wd2);

  // Zero section.
  int32_t sz = 0;
  for (int i = 6; i > 0; --i) {
    const int32_t twice = saturate16(band.difference[i] * 2);
    sz += (band.zero[i] * twice) >> 15;
  }
  band.zero_estimate = saturate16(sz);

  band.signal_estimate = saturate16(band.pole_estimate + band.zero_estimate);
}

// Lower band adaptation after a 6-bit code: the predictor sees only the code's
// top four bits.
inline void adapt_lower(Band& band, int32_t code) {
  const int32_t code4 = code >> 2;
  const int32_t d = (band.scale * kQm4[code4]) >> 15;
  adapt_scale(band, kLowerLogStep[kLowerMagnitude[code4]], kLowerLogLimit, 8);
  update_predictor(band, d);
}

// Higher band adaptation after a 2-bit code and its quantised difference.
inline void adapt_higher(Band& band, int32_t code, int32_t d) {
  adapt_scale(band, kHigherLogStep[kHigherMagnitude[code]], kHigherLogLimit, 10);
  update_predictor(band, d);
}

// Lower band: quantises one sample to 6 bits and adapts.
inline int32_t encode_lower(Band& band, int32_t x) {
  const int32_t el = saturate16(x - band.signal_estimate);
  const int32_t magnitude = el >= 0 ? el : -(el + 1);
  int i = 1;
  for (; i < 30; ++i) {
    if (magnitude < ((kQ6[i] * band.scale) >> 12)) break;
  }
  const int32_t code = el < 0 ? kCodeNegative[i] : kCodePositive[i];
  adapt_lower(band, code);
  return code;
}

// Higher band: quantises one sample to 2 bits and adapts.
inline int32_t encode_higher(Band& band, int32_t x) {
  const int32_t eh = saturate16(x - band.signal_estimate);
  const int32_t magnitude = eh >= 0 ? eh : -(eh + 1);
  const int32_t level = (564 * band.scale) >> 12;
  const int32_t interval = magnitude >= level ? 2 : 1;
  const int32_t code = eh < 0 ? kHigherCodeNegative[interval] : kHigherCodePositive[interval];
  adapt_higher(band, code, (band.scale * kQm2[code]) >> 15);
  return code;
}

inline int32_t decode_lower(Band& band, int32_t code) {
  const int32_t output = (band.scale * kQm6[code]) >> 15;
  const int32_t reconstructed = limit_band(band.signal_estimate + output);
  adapt_lower(band, code);
  return reconstructed;
}

inline int32_t decode_higher(Band& band, int32_t code) {
  const int32_t d = (band.scale * kQm2[code]) >> 15;
  const int32_t reconstructed = limit_band(band.signal_estimate + d);
  adapt_higher(band, code, d);
  return reconstructed;
}

inline void init_bands(Band& lower, Band& higher) {
  lower = Band{};
  higher = Band{};
  lower.scale = 32;
  higher.scale = 8;
}

}  // namespace detail

struct Encoder {
  Encoder() { detail::init_bands(lower, higher); }
  int32_t qmf[24] = {};
  Band lower;
  Band higher;
};

struct Decoder {
  Decoder() { detail::init_bands(lower, higher); }
  int32_t qmf[24] = {};
  Band lower;
  Band higher;
};

inline size_t encode(Encoder& state, std::span<const int16_t> samples, std::span<uint8_t> out) {
  const size_t count = std::min(samples.size() / 2, out.size());
  for (size_t n = 0; n < count; ++n) {
    std::copy(state.qmf + 2, state.qmf + 24, state.qmf);
    state.qmf[22] = samples[2 * n];
    state.qmf[23] = samples[2 * n + 1];
    int32_t even = 0;
    int32_t odd = 0;
    for (int i = 0; i < 12; ++i) {
      even += state.qmf[2 * i] * detail::kQmf[i];
      odd += state.qmf[2 * i + 1] * detail::kQmf[11 - i];
    }
    // The filter's gain is 2^13; one more halving maps 16-bit samples into the
    // sub-band range, and the result is held inside that range as the
    // Recommendation's encoder does. spandsp's encoder does not hold it: where
    // the filter overshoots (full-scale input with sharp edges, such as a
    // full-scale square wave) its sub-band values leave the range and its bytes
    // differ from ours in most positions, while below that level the two are
    // byte for byte the same. Likewise our decoder saturates an output sample
    // that overflows where spandsp's wraps to the other sign; the tests pin both.
    const int32_t low = detail::limit_band((odd + even) >> 14);
    const int32_t high = detail::limit_band((odd - even) >> 14);
    const int32_t low_code = detail::encode_lower(state.lower, low);
    const int32_t high_code = detail::encode_higher(state.higher, high);
    out[n] = static_cast<uint8_t>((high_code << 6) | low_code);
  }
  return count;
}

inline size_t decode(Decoder& state, std::span<const uint8_t> payload, std::span<int16_t> out) {
  const size_t count = std::min(payload.size(), out.size() / 2);
  for (size_t n = 0; n < count; ++n) {
    const int32_t low = detail::decode_lower(state.lower, payload[n] & 0x3F);
    const int32_t high = detail::decode_higher(state.higher, payload[n] >> 6);
    std::copy(state.qmf + 2, state.qmf + 24, state.qmf);
    state.qmf[22] = low + high;
    state.qmf[23] = low - high;
    int32_t first = 0;
    int32_t second = 0;
    for (int i = 0; i < 12; ++i) {
      second += state.qmf[2 * i] * detail::kQmf[i];
      first += state.qmf[2 * i + 1] * detail::kQmf[11 - i];
    }
    // The filter's gain is 2^12 per output; one more doubling restores the
    // 16-bit range the encoder halved.
    out[2 * n] = static_cast<int16_t>(detail::saturate16(first >> 11));
    out[2 * n + 1] = static_cast<int16_t>(detail::saturate16(second >> 11));
  }
  return count * 2;
}

}  // namespace tavrin::media::g722_reference
