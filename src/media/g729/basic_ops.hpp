// The 16- and 32-bit fixed-point operators the G.729 codec computes with:
// saturating add, subtract, shifts and products, rounding, normalisation, the
// double-precision forms (a 32-bit value as a high half and a 15-bit low half)
// and the table-driven Log2, Pow2 and inverse square root. Each clips exactly
// where the Recommendation's basic-operator library clips, so that results are
// bit for bit those of that library. There is no global overflow indicator:
// the overloads taking `bool& saturated` set it when they clip.
//
// Everything here is inline: the codec calls these in its innermost loops.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>

#include "media/g729/tables.hpp"

namespace tavrin::media::g729 {

inline constexpr int32_t kMax32 = 0x7fffffff;
inline constexpr int32_t kMin32 = static_cast<int32_t>(0x80000000u);
inline constexpr int16_t kMax16 = 0x7fff;
inline constexpr int16_t kMin16 = -0x8000;

// ---- 16-bit operators ----

inline int16_t saturate16(int32_t x) {
  if (x > kMax16) return kMax16;
  if (x < kMin16) return kMin16;
  return static_cast<int16_t>(x);
}
inline int16_t saturate16(int32_t x, bool& saturated) {
  if (x > kMax16) { saturated = true; return kMax16; }
  if (x < kMin16) { saturated = true; return kMin16; }
  return static_cast<int16_t>(x);
}

inline int16_t add(int16_t a, int16_t b) { return saturate16(int32_t{a} + b); }
inline int16_t sub(int16_t a, int16_t b) { return saturate16(int32_t{a} - b); }
inline int16_t negate(int16_t a) { return a == kMin16 ? kMax16 : static_cast<int16_t>(-a); }
inline int16_t abs_s(int16_t a) { return a == kMin16 ? kMax16 : static_cast<int16_t>(a < 0 ? -a : a); }

// Arithmetic right shift; a negative count shifts left (saturating).
inline int16_t shr(int16_t a, int count);
inline int16_t shl(int16_t a, int count) {
  if (count < 0) return shr(a, -count);
  if (a == 0) return 0;
  if (count > 15) return a > 0 ? kMax16 : kMin16;
  return saturate16(int32_t{a} * (int32_t{1} << count));
}
inline int16_t shr(int16_t a, int count) {
  if (count < 0) return shl(a, -count);
  if (count >= 15) return a < 0 ? -1 : 0;
  return static_cast<int16_t>(a >> count);
}
// Right shift with rounding (a negative count is a plain left shift).
inline int16_t shr_r(int16_t a, int count) {
  if (count > 15) return 0;
  int16_t out = shr(a, count);
  if (count > 0 && (a & (1 << (count - 1))) != 0) ++out;
  return out;
}

// (a x b) >> 15; only -32768 x -32768 saturates.
inline int16_t mult(int16_t a, int16_t b) { return saturate16((int32_t{a} * b) >> 15); }
inline int16_t mult_r(int16_t a, int16_t b) { return saturate16((int32_t{a} * b + 0x4000) >> 15); }

inline int16_t extract_h(int32_t x) { return static_cast<int16_t>(x >> 16); }
inline int16_t extract_l(int32_t x) { return static_cast<int16_t>(x); }

// Count of left shifts that normalise a value; 0 for 0, 15 for -1.
inline int norm_s(int16_t a) {
  if (a == 0) return 0;
  if (a == -1) return 15;
  int32_t v = a < 0 ? ~int32_t{a} : a;
  return __builtin_clz(static_cast<uint32_t>(v)) - 17;
}

// ---- 32-bit operators ----

inline int32_t saturate32(int64_t x) {
  if (x > kMax32) return kMax32;
  if (x < kMin32) return kMin32;
  return static_cast<int32_t>(x);
}
inline int32_t saturate32(int64_t x, bool& saturated) {
  if (x > kMax32) { saturated = true; return kMax32; }
  if (x < kMin32) { saturated = true; return kMin32; }
  return static_cast<int32_t>(x);
}

// 2ab; -32768 x -32768 saturates.
inline int32_t l_mult(int16_t a, int16_t b) {
  const int32_t p = int32_t{a} * b;
  return p == 0x40000000 ? kMax32 : p * 2;
}
inline int32_t l_mult(int16_t a, int16_t b, bool& saturated) {
  const int32_t p = int32_t{a} * b;
  if (p == 0x40000000) { saturated = true; return kMax32; }
  return p * 2;
}
// The sums clip only on overflow, which is rare: a flag test and a branch
// that is almost never taken cost less than clamping every result.
inline int32_t l_add(int32_t a, int32_t b, bool& saturated) {
  int32_t sum;
  if (__builtin_add_overflow(a, b, &sum)) [[unlikely]] {
    saturated = true;
    return a < 0 ? kMin32 : kMax32;
  }
  return sum;
}
inline int32_t l_sub(int32_t a, int32_t b, bool& saturated) {
  int32_t difference;
  if (__builtin_sub_overflow(a, b, &difference)) [[unlikely]] {
    saturated = true;
    return a < 0 ? kMin32 : kMax32;
  }
  return difference;
}
// Without the flag: the same operators, the unused flag dropped when inlined.
inline int32_t l_add(int32_t a, int32_t b) {
  bool unused = false;
  return l_add(a, b, unused);
}
inline int32_t l_sub(int32_t a, int32_t b) {
  bool unused = false;
  return l_sub(a, b, unused);
}
inline int32_t l_mac(int32_t acc, int16_t a, int16_t b) { return l_add(acc, l_mult(a, b)); }
inline int32_t l_mac(int32_t acc, int16_t a, int16_t b, bool& saturated) {
  return l_add(acc, l_mult(a, b, saturated), saturated);
}
inline int32_t l_msu(int32_t acc, int16_t a, int16_t b) { return l_sub(acc, l_mult(a, b)); }
inline int32_t l_msu(int32_t acc, int16_t a, int16_t b, bool& saturated) {
  return l_sub(acc, l_mult(a, b, saturated), saturated);
}
inline int32_t l_negate(int32_t a) { return a == kMin32 ? kMax32 : -a; }
inline int32_t l_abs(int32_t a) { return a == kMin32 ? kMax32 : (a < 0 ? -a : a); }
inline int32_t l_deposit_h(int16_t a) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(a)) << 16); }
inline int32_t l_deposit_l(int16_t a) { return a; }

// Left shift with saturation (a negative count shifts right), reporting
// whether it saturated. A count above 31 saturates any value but 0.
inline int32_t shl32(int32_t x, int count, bool& saturated) {
  if (count <= 0) {
    if (count <= -32) return x < 0 ? -1 : 0;
    return x >> -count;
  }
  if (x == 0) return 0;
  if (count > 31) {
    saturated = true;
    return x > 0 ? kMax32 : kMin32;
  }
  const int64_t wide = int64_t{x} * (int64_t{1} << count);
  return saturate32(wide, saturated);
}
inline int32_t l_shl(int32_t x, int count) {
  bool ignored = false;
  return shl32(x, count, ignored);
}
inline int32_t l_shl(int32_t x, int count, bool& saturated) { return shl32(x, count, saturated); }
inline int32_t l_shr(int32_t x, int count) {
  if (count < 0) return l_shl(x, -count);
  if (count >= 31) return x < 0 ? -1 : 0;
  return x >> count;
}
// Right shift with rounding.
inline int32_t l_shr_r(int32_t x, int count) {
  if (count > 31) return 0;
  int32_t out = l_shr(x, count);
  if (count > 0 && (x & (int32_t{1} << (count - 1))) != 0) ++out;
  return out;
}

// The high half of x + 0x8000, saturating.
inline int16_t round16(int32_t x) { return extract_h(l_add(x, 0x8000)); }
inline int16_t round16(int32_t x, bool& saturated) { return extract_h(l_add(x, 0x8000, saturated)); }

// round(L_shl(x, count)) for 0 <= count <= 16: clipping the exact value once
// gives what the two saturating steps give. Either step saturates exactly when
// the rounded value passes 32767 or the shifted one falls below -2^31.
inline int16_t round_shl(int32_t x, int count, bool& saturated) {
  const int64_t shifted = int64_t{x} << count;
  const int64_t rounded = (shifted + 0x8000) >> 16;
  saturated |= rounded > kMax16 || shifted < kMin32;
  return static_cast<int16_t>(std::clamp<int64_t>(rounded, kMin16, kMax16));
}
inline int16_t round_shl(int32_t x, int count) {
  bool ignored = false;
  return round_shl(x, count, ignored);
}

// Count of left shifts that normalise a value; 0 for 0, 31 for -1.
inline int norm_l(int32_t x) {
  if (x == 0) return 0;
  if (x == -1) return 31;
  const int32_t v = x < 0 ? ~x : x;
  return __builtin_clz(static_cast<uint32_t>(v)) - 1;
}

// |v| as a 32-bit value (32768 for -32768).
inline int32_t magnitude16(int16_t v) { return v < 0 ? -int32_t{v} : v; }

// Every 32-bit lane holding the 16-bit pair (low, high): one operand of a
// multiply-add that weighs neighbouring values by low and high.
inline __m128i pair_lanes(int16_t low, int16_t high) {
  return _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(low) | static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16));
}

// The largest |v[i]| for i < n (32768 for -32768; 0 when n is 0): the lanes'
// maximum and minimum over eight values a step, the last step overlapping the
// one before when n is not a multiple of eight.
inline int32_t largest_magnitude(const int16_t* v, int n) {
  if (n < 8) {
    int32_t largest = 0;
    for (int i = 0; i < n; ++i) largest = std::max(largest, magnitude16(v[i]));
    return largest;
  }
  __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
  __m128i low = high;
  for (int i = 8; i < n; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + std::min(i, n - 8)));
    high = _mm_max_epi16(high, x);
    low = _mm_min_epi16(low, x);
  }
  high = _mm_max_epi16(high, _mm_shuffle_epi32(high, 0x4e));
  low = _mm_min_epi16(low, _mm_shuffle_epi32(low, 0x4e));
  high = _mm_max_epi16(high, _mm_shuffle_epi32(high, 0xb1));
  low = _mm_min_epi16(low, _mm_shuffle_epi32(low, 0xb1));
  high = _mm_max_epi16(high, _mm_srli_epi32(high, 16));
  low = _mm_min_epi16(low, _mm_srli_epi32(low, 16));
  const int32_t most = static_cast<int16_t>(_mm_cvtsi128_si32(high));
  const int32_t least = static_cast<int16_t>(_mm_cvtsi128_si32(low));
  return std::max({int32_t{0}, most, -least});
}

// start + the sum of 2 u[i] v[i] for i < n in plain 32-bit arithmetic: equal
// to the L_mac chain wherever no partial sum leaves 32 bits.
inline int32_t plain_mac_sum(int32_t start, const int16_t* u, const int16_t* v, int n) {
  int32_t sum = 0;
  for (int i = 0; i < n; ++i) sum += int32_t{u[i]} * v[i];
  return start + 2 * sum;
}

// Whether no partial sum of 2 u[i] v[i] over any range can leave 32 bits,
// from the energies (sums of squares) of u and v: by Cauchy-Schwarz such a sum
// is at most twice the geometric mean of the energies, kept below 2^31.
inline bool mac_sums_stay_exact(int64_t energy_u, int64_t energy_v) {
  return 4.0 * static_cast<double>(energy_u) * static_cast<double>(energy_v) < 4.6e18;  // 2^62 ~ 4.61e18
}

// start + the sum of L_mult(u[i], u[i]) for i < n, accumulated with L_mac's
// saturation. Every term is at least 0, so the partial sums only grow and the
// saturating sum is the exact one clipped at 2^31 - 1 once; a term is 2 u^2
// but 2^31 - 1 for -32768. The squares of a pair of lanes are an exact
// unsigned 32-bit value (each at most 2^30) and add up in 64 bits.
inline int32_t l_mac_energy(int32_t start, const int16_t* u, int n) {
  int64_t squares = 0;
  int64_t extremes = 0;
  int i = 0;
  if (n >= 8) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i extreme = _mm_set1_epi16(kMin16);
    __m128i low = zero;
    __m128i high = zero;
    __m128i count = zero;  // minus the count of -32768 per lane
    for (; i + 8 <= n; i += 8) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
      const __m128i pairs = _mm_madd_epi16(x, x);
      low = _mm_add_epi64(low, _mm_unpacklo_epi32(pairs, zero));
      high = _mm_add_epi64(high, _mm_unpackhi_epi32(pairs, zero));
      count = _mm_add_epi16(count, _mm_cmpeq_epi16(x, extreme));
    }
    alignas(16) int64_t halves[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(halves), _mm_add_epi64(low, high));
    squares = halves[0] + halves[1];
    alignas(16) int16_t counts[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(counts), count);
    for (int16_t c : counts) extremes -= c;
  }
  for (; i < n; ++i) {
    squares += int32_t{u[i]} * u[i];
    extremes += u[i] == kMin16 ? 1 : 0;
  }
  const int64_t exact = start + 2 * squares - extremes;
  return exact > kMax32 ? kMax32 : static_cast<int32_t>(exact);
}

// start + the sum of L_mult(u[i], v[i]) for i < n, accumulated with L_mac's
// saturation. When the magnitudes bound every partial sum inside 32 bits the
// plain sum is taken, which gives the same result.
inline int32_t l_mac_sum(int32_t start, const int16_t* u, const int16_t* v, int n) {
  if (u == v) return l_mac_energy(start, u, n);
  const int32_t largest_u = largest_magnitude(u, n);
  const int32_t largest_v = largest_magnitude(v, n);
  const int64_t start_magnitude = start < 0 ? -int64_t{start} : start;
  if (start_magnitude + 2 * int64_t{largest_u} * largest_v * n <= kMax32) return plain_mac_sum(start, u, v, n);
  int32_t sum = start;
  for (int i = 0; i < n; ++i) sum = l_mac(sum, u[i], v[i]);
  return sum;
}

// ---- double precision: x = hi << 16 + lo << 1 ----

struct DoublePrecision {
  int16_t hi;
  int16_t lo;
};
inline DoublePrecision l_extract(int32_t x) {
  const int16_t hi = extract_h(x);
  return {hi, static_cast<int16_t>((x >> 1) & 0x7fff)};
}
inline int32_t l_comp(int16_t hi, int16_t lo) { return l_mac(l_deposit_h(hi), lo, 1); }
// (hi, lo) x n, as L_mult(hi, n) + 2 mult(lo, n).
inline int32_t mpy_32_16(int16_t hi, int16_t lo, int16_t n) { return l_mac(l_mult(hi, n), mult(lo, n), 1); }
inline int32_t mpy_32_16(int32_t x, int16_t n) {
  const DoublePrecision d = l_extract(x);
  return mpy_32_16(d.hi, d.lo, n);
}
inline int32_t mpy_32(int16_t hi1, int16_t lo1, int16_t hi2, int16_t lo2) {
  int32_t out = l_mult(hi1, hi2);
  out = l_mac(out, mult(hi1, lo2), 1);
  return l_mac(out, mult(lo1, hi2), 1);
}

// Q15 quotient of 0 <= num <= denom by the 15-step restoring division. Any
// other operands (a negative or zero value, num above denom) give 0; equal
// operands give 32767.
inline int16_t div_q15(int16_t num, int16_t denom) {
  if (num <= 0 || denom <= 0 || num > denom) return 0;
  if (num == denom) return kMax16;
  int32_t rest = num;
  int32_t quotient = 0;
  for (int i = 0; i < 15; ++i) {
    quotient <<= 1;
    rest <<= 1;
    if (rest >= denom) {
      rest -= denom;
      quotient += 1;
    }
  }
  return static_cast<int16_t>(quotient);
}

// num / (denom_hi, denom_lo) for 0 < num < denom, both 32-bit, in Q31.
inline int32_t div_32(int32_t num, int16_t denom_hi, int16_t denom_lo) {
  const int16_t approx = div_q15(0x3fff, denom_hi);  // 1 / denom in Q14
  int32_t t = mpy_32_16(denom_hi, denom_lo, approx);
  t = l_sub(kMax32, t);
  DoublePrecision d = l_extract(t);
  t = mpy_32_16(d.hi, d.lo, approx);
  d = l_extract(t);
  const DoublePrecision n = l_extract(num);
  t = mpy_32(n.hi, n.lo, d.hi, d.lo);
  return l_shl(t, 2);
}

// ---- table-driven functions ----

// log2 of a positive x as an integer exponent (0..30) and a Q15 fraction;
// x <= 0 gives 0 and 0.
struct Log2Result {
  int16_t exponent;
  int16_t fraction;
};
inline Log2Result fixed_log2(int32_t x) {
  if (x <= 0) return {0, 0};
  const int shift = norm_l(x);
  x <<= shift;
  const int i = (x >> 25) - 32;            // bits 25..30 after normalising
  const int16_t a = static_cast<int16_t>((x >> 10) & 0x7fff);
  int32_t y = l_deposit_h(kTabLog[i]);
  y = l_msu(y, static_cast<int16_t>(kTabLog[i] - kTabLog[i + 1]), a);
  return {static_cast<int16_t>(30 - shift), extract_h(y)};
}

// 2^(exponent + fraction), fraction in Q15, exponent 0..30.
inline int32_t fixed_pow2(int16_t exponent, int16_t fraction) {
  const int32_t x = l_mult(fraction, 32);
  const int i = extract_h(x);
  const int16_t a = static_cast<int16_t>((x >> 1) & 0x7fff);
  int32_t y = l_deposit_h(kTabPow[i]);
  y = l_msu(y, static_cast<int16_t>(kTabPow[i] - kTabPow[i + 1]), a);
  return l_shr_r(y, 30 - exponent);
}

// 1 / sqrt(x) in Q30 for a positive x; 0x3fffffff for x <= 0.
inline int32_t inv_sqrt(int32_t x) {
  if (x <= 0) return 0x3fffffff;
  int shift = norm_l(x);
  x <<= shift;
  int exponent = 30 - shift;
  if ((exponent & 1) == 0) x >>= 1;
  exponent = (exponent >> 1) + 1;
  const int i = (x >> 25) - 16;
  const int16_t a = static_cast<int16_t>((x >> 10) & 0x7fff);
  int32_t y = l_deposit_h(kTabSqr[i]);
  y = l_msu(y, static_cast<int16_t>(kTabSqr[i] - kTabSqr[i + 1]), a);
  return l_shr(y, exponent);
}

// ---- generators ----

// The codec's 16-bit linear congruential generator.
inline int16_t random16(int16_t& seed) {
  seed = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(seed) * 31821u + 13849u));
  return seed;
}
// Sum of twelve draws shifted right by 7: an approximately Gaussian value.
inline int16_t gauss16(int16_t& seed) {
  int32_t sum = 0;
  for (int i = 0; i < 12; ++i) sum += random16(seed);
  return static_cast<int16_t>(sum >> 7);
}

}  // namespace tavrin::media::g729
