// The encoder-only kernels of the G.729 encoder (see encoder_kernels.hpp).
#include "media/g729/encoder_kernels.hpp"

#include <emmintrin.h>

#include <algorithm>

#include "media/g729/basic_ops.hpp"
#include "media/g729/tables.hpp"
#include "media/g729/toolkit.hpp"

namespace tavrin::media::g729 {

bool lsp_search_polynomials(const int16_t a[11], int16_t scale, int16_t f0, int16_t f1[6],
                            int16_t f2[6]) {
  bool saturated = false;
  f1[0] = f0;
  f2[0] = f0;
  for (int i = 0; i < 5; ++i) {
    // The products of two 16-bit values by scale <= 16384 never leave 32 bits:
    // only the additions of the recursion can saturate.
    const int16_t sum = extract_h(l_mac(l_mult(a[i + 1], scale), a[10 - i], scale));
    f1[i + 1] = saturate16(int32_t{sum} - f1[i], saturated);
    const int16_t difference = extract_h(l_msu(l_mult(a[i + 1], scale), a[10 - i], scale));
    f2[i + 1] = saturate16(int32_t{difference} + f2[i], saturated);
  }
  return saturated;
}

int16_t chebyshev_value(int16_t x, const int16_t f[6], bool scaled) {
  // b(k) = 2 x b(k+1) - b(k+2) + f[k] in double precision, Q24 (Q23 scaled).
  DoublePrecision b2{static_cast<int16_t>(scaled ? 128 : 256), 0};
  DoublePrecision b1 = l_extract(l_mac(l_mult(x, scaled ? 256 : 512), f[1], 4096));
  for (int i = 2; i < 5; ++i) {
    int32_t t = l_shl(mpy_32_16(b1.hi, b1.lo, x), 1);
    t = l_mac(t, b2.hi, -32768);
    t = l_msu(t, b2.lo, 1);
    t = l_mac(t, f[i], 4096);
    b2 = b1;
    b1 = l_extract(t);
  }
  int32_t t = mpy_32_16(b1.hi, b1.lo, x);
  t = l_mac(t, b2.hi, -32768);
  t = l_msu(t, b2.lo, 1);
  t = l_mac(t, f[5], 2048);
  const int16_t value = extract_h(l_shl(t, scaled ? 7 : 6));
  return value == -32768 ? int16_t{-32767} : value;
}

void lpc_to_lsp(const int16_t a[11], const int16_t previous[10], int16_t lsp[10]) {
  int16_t f1[6], f2[6];
  bool scaled = lsp_search_polynomials(a, 16384, 2048, f1, f2);
  if (scaled) lsp_search_polynomials(a, 8192, 1024, f1, f2);

  int found = 0;
  const int16_t* coef = f1;
  bool on_f1 = true;
  int16_t xlow = kGrid[0];
  int16_t ylow = chebyshev_value(xlow, coef, scaled);
  int j = 0;
  while (found < 10 && j < 50) {
    ++j;
    int16_t xhigh = xlow;
    int16_t yhigh = ylow;
    xlow = kGrid[j];
    ylow = chebyshev_value(xlow, coef, scaled);
    if (l_mult(ylow, yhigh) > 0) continue;
    for (int k = 0; k < 2; ++k) {
      const int16_t xmid = add(shr(xlow, 1), shr(xhigh, 1));
      const int16_t ymid = chebyshev_value(xmid, coef, scaled);
      if (l_mult(ylow, ymid) <= 0) {
        yhigh = ymid;
        xhigh = xmid;
      } else {
        ylow = ymid;
        xlow = xmid;
      }
    }
    // Linear interpolation: xint = xlow - ylow * (xhigh - xlow) / (yhigh - ylow).
    const int16_t dx = sub(xhigh, xlow);
    int16_t dy = sub(yhigh, ylow);
    int16_t xint;
    if (dy == 0) {
      xint = xlow;
    } else {
      const int16_t sign = dy;
      dy = abs_s(dy);
      const int16_t e = norm_s(dy);
      dy = shl(dy, e);
      dy = div_q15(16383, dy);
      int32_t t0 = l_mult(dx, dy);
      t0 = l_shr(t0, sub(20, e));
      dy = extract_l(t0);
      if (sign < 0) dy = negate(dy);
      t0 = l_mult(ylow, dy);
      t0 = l_shr(t0, 11);
      xint = sub(xlow, extract_l(t0));
    }
    lsp[found++] = xint;
    xlow = xint;
    on_f1 = !on_f1;
    coef = on_f1 ? f1 : f2;
    ylow = chebyshev_value(xlow, coef, scaled);
  }
  if (found < 10) {
    for (int i = 0; i < 10; ++i) lsp[i] = previous[i];
  }
}

void lsf_weights(const int16_t lsf[10], int16_t weights[10]) {
  constexpr int16_t kPi04Plus1 = 1029 + 8192;   // 0.04 pi + 1.0, Q13
  constexpr int16_t kPi92Minus1 = 23677 - 8192; // 0.92 pi - 1.0, Q13
  int16_t distance[10];
  distance[0] = sub(lsf[1], kPi04Plus1);
  for (int i = 1; i < 9; ++i) distance[i] = sub(sub(lsf[i + 1], lsf[i - 1]), 8192);
  distance[9] = sub(kPi92Minus1, lsf[8]);
  for (int i = 0; i < 10; ++i) {
    if (distance[i] > 0) {
      weights[i] = 2048;
    } else {
      int16_t t = extract_h(l_shl(l_mult(distance[i], distance[i]), 2));
      t = extract_h(l_shl(l_mult(t, 20480), 2));  // 10 in Q11
      weights[i] = add(t, 2048);
    }
  }
  weights[4] = extract_h(l_shl(l_mult(weights[4], 19661), 1));  // 1.2 in Q14
  weights[5] = extract_h(l_shl(l_mult(weights[5], 19661), 1));
  int16_t largest = 0;
  for (int i = 0; i < 10; ++i) {
    if (weights[i] > largest) largest = weights[i];
  }
  const int16_t n = norm_s(largest);
  for (int i = 0; i < 10; ++i) weights[i] = shl(weights[i], n);
}

int first_closest(const int64_t* halves, int count) {
  int best = 0;
  int64_t best_distance = std::min<int64_t>(2 * halves[0], kMax32);
  for (int k = 1; k < count; ++k) {
    const int64_t distance = std::min<int64_t>(2 * halves[k], kMax32);
    if (distance < best_distance) {
      best_distance = distance;
      best = k;
    }
  }
  return best;
}

SecondStageLayout second_stage_layout(const int16_t (*half)[5]) {
  SecondStageLayout layout{};
  for (int k = 0; k < 32; ++k) {
    for (int j = 0; j < 5; ++j) layout.pairs[j / 2][k][j % 2] = half[k][j];
  }
  return layout;
}

int lsf_codebook_search(const int16_t target[5], const int16_t weights[5], const int16_t first_stage[5],
                        const SecondStageLayout& half) {
  int16_t residual[6] = {};
  int16_t weight[6] = {};
  for (int j = 0; j < 5; ++j) {
    residual[j] = sub(target[j], first_stage[j]);
    weight[j] = weights[j];
  }
  // Four rows a step, two columns to a 32-bit lane: d by the saturating
  // difference, mult(w, d) with the weight (at least 0, so it never
  // saturates) as the low half of (w d) >> 15, and the pair's two terms as one
  // multiply-add, exact as an unsigned 32-bit value (each term is at most
  // 2^30 and at least 0: mult(w, d) has the sign of d). The five terms of a
  // row add up in 64 bits; the saturating sum is the exact doubled sum
  // clamped.
  __m128i pair_residual[3], pair_weight[3];
  for (int p = 0; p < 3; ++p) {
    pair_residual[p] = pair_lanes(residual[2 * p], residual[2 * p + 1]);
    pair_weight[p] = pair_lanes(weight[2 * p], weight[2 * p + 1]);
  }
  const __m128i zero = _mm_setzero_si128();
  alignas(16) int64_t sums[32];
  for (int k = 0; k < 32; k += 4) {
    __m128i low = zero;
    __m128i high = zero;
    for (int p = 0; p < 3; ++p) {
      const __m128i d =
          _mm_subs_epi16(pair_residual[p], _mm_load_si128(reinterpret_cast<const __m128i*>(&half.pairs[p][k][0])));
      const __m128i weighted = _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epi16(pair_weight[p], d), 1),
                                            _mm_srli_epi16(_mm_mullo_epi16(pair_weight[p], d), 15));
      const __m128i terms = _mm_madd_epi16(weighted, d);
      low = _mm_add_epi64(low, _mm_unpacklo_epi32(terms, zero));
      high = _mm_add_epi64(high, _mm_unpackhi_epi32(terms, zero));
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(sums + k), low);
    _mm_store_si128(reinterpret_cast<__m128i*>(sums + k + 2), high);
  }
  return first_closest(sums, 32);
}

int lsf_codebook_search(const int16_t target[5], const int16_t weights[5],
                        const int16_t first_stage[5], const int16_t (*half)[5]) {
  return lsf_codebook_search(target, weights, first_stage, second_stage_layout(half));
}

void target_correlation(const int16_t h[40], const int16_t x[40], int16_t out[40]) {
  int64_t ex = 0, eh = 0;
  for (int j = 0; j < 40; ++j) {
    ex += int32_t{x[j]} * x[j];
    eh += int32_t{h[j]} * h[j];
  }
  const bool exact = mac_sums_stay_exact(ex, eh);
  int32_t y32[40];
  if (exact) {
    // The plain sums in 16-bit multiply-adds over x followed by zeros, eight
    // products a step; the lanes' wrapping 32-bit sums are exact where no
    // partial sum leaves 32 bits.
    alignas(16) int16_t padded[88] = {};
    std::copy(x, x + 40, padded);
    alignas(16) int16_t response[40];
    std::copy(h, h + 40, response);
    for (int i = 0; i < 40; ++i) {
      __m128i sum = _mm_setzero_si128();
      for (int j = 0; j < 40 - i; j += 8) {
        sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(padded + i + j)),
                                                _mm_load_si128(reinterpret_cast<const __m128i*>(response + j))));
      }
      sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4e));
      sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xb1));
      y32[i] = static_cast<int32_t>(2 * static_cast<uint32_t>(_mm_cvtsi128_si32(sum)));
    }
  } else {
    for (int i = 0; i < 40; ++i) y32[i] = l_mac_sum(0, x + i, h, 40 - i);
  }
  int32_t largest = 0;
  for (int i = 0; i < 40; ++i) {
    const int32_t magnitude = l_abs(y32[i]);
    if (magnitude > largest) largest = magnitude;
  }
  int16_t n = norm_l(largest);
  if (n > 16) n = 16;
  n = sub(18, n);
  for (int i = 0; i < 40; ++i) out[i] = extract_l(l_shr(y32[i], n));
}

// In the pulse searches every energy term is a 16-bit correlation times a
// power-of-two weight, and even with every correlation at -32768 or 32767 no
// partial sum leaves 32 bits: phase A's sum is at most 65536 x 32767, phase
// B's at most (36864 + 8192) x 32767 + 32768 x 20479 = 2147405824 (v at most
// 20479), and at least -2^31. So plain 32-bit arithmetic equals the
// saturating operators, and rounding needs no clamp.
namespace {

inline int16_t round_unsaturated(int32_t x) { return static_cast<int16_t>((x + 0x8000) >> 16); }

}  // namespace

PulsePair acelp_track_maxima(const AcelpCorrelations& c, int t1, int t2) {
  PulsePair best;
  int16_t sq = -1, alp = 1, ps = 0;
  int first = t1;
  int previous = -1;
  // The second pulse's eight candidates in lanes (as in acelp_pulse_search):
  // their correlations and 16384 times their energies, the same in both
  // passes.
  const __m128i zero = _mm_setzero_si128();
  const __m128i dn2 = _mm_setr_epi16(c.dn[t2], c.dn[t2 + 5], c.dn[t2 + 10], c.dn[t2 + 15], c.dn[t2 + 20],
                                     c.dn[t2 + 25], c.dn[t2 + 30], c.dn[t2 + 35]);
  const __m128i diagonal = _mm_setr_epi16(c.rr[t2][t2], c.rr[t2 + 5][t2 + 5], c.rr[t2 + 10][t2 + 10],
                                          c.rr[t2 + 15][t2 + 15], c.rr[t2 + 20][t2 + 20], c.rr[t2 + 25][t2 + 25],
                                          c.rr[t2 + 30][t2 + 30], c.rr[t2 + 35][t2 + 35]);
  const __m128i weight_16384 = _mm_set1_epi32(16384);
  const __m128i diagonal_low = _mm_madd_epi16(_mm_unpacklo_epi16(diagonal, zero), weight_16384);
  const __m128i diagonal_high = _mm_madd_epi16(_mm_unpackhi_epi16(diagonal, zero), weight_16384);
  for (int pass = 0; pass < 2; ++pass) {
    int16_t largest = -1;
    for (int j = t1; j < 40; j += 5) {
      if (c.dn[j] > largest && j != previous) {
        largest = c.dn[j];
        first = j;
      }
    }
    previous = first;
    const int16_t ps1 = c.dn[first];
    const int32_t alp1 = 16384 * int32_t{c.rr[first][first]};
    const int16_t* row = c.rr[first] + t2;
    const __m128i row_lanes = _mm_setr_epi16(row[0], row[5], row[10], row[15], row[20], row[25], row[30], row[35]);
    // The eight candidates first, then the comparisons in order.
    alignas(16) int16_t ps2[8], sq2[8], alp_16[8];
    const __m128i sums = _mm_adds_epi16(_mm_set1_epi16(ps1), dn2);
    _mm_store_si128(reinterpret_cast<__m128i*>(ps2), sums);
    const __m128i sums_low = _mm_unpacklo_epi16(sums, zero);
    const __m128i sums_high = _mm_unpackhi_epi16(sums, zero);
    _mm_store_si128(reinterpret_cast<__m128i*>(sq2),
                    _mm_packs_epi32(_mm_srai_epi32(_mm_madd_epi16(sums_low, sums_low), 15),
                                    _mm_srai_epi32(_mm_madd_epi16(sums_high, sums_high), 15)));
    // 32768 row[p1] as the row sign-extended and shifted.
    const __m128i row_sign = _mm_srai_epi16(row_lanes, 15);
    const __m128i base = _mm_set1_epi32(alp1 + 0x8000);
    const __m128i energy_low = _mm_add_epi32(_mm_add_epi32(base, diagonal_low),
                                             _mm_slli_epi32(_mm_unpacklo_epi16(row_lanes, row_sign), 15));
    const __m128i energy_high = _mm_add_epi32(_mm_add_epi32(base, diagonal_high),
                                              _mm_slli_epi32(_mm_unpackhi_epi16(row_lanes, row_sign), 15));
    _mm_store_si128(reinterpret_cast<__m128i*>(alp_16),
                    _mm_packs_epi32(_mm_srai_epi32(energy_low, 16), _mm_srai_epi32(energy_high, 16)));
    for (int k = 0; k < 8; ++k) {
      // Both products stay within 32 bits: the comparison is exact.
      if (int32_t{alp} * sq2[k] - int32_t{sq} * alp_16[k] > 0) {
        sq = sq2[k];
        ps = ps2[k];
        alp = alp_16[k];
        best.p0 = first;
        best.p1 = t2 + 5 * k;
      }
    }
  }
  best.correlation = ps;
  best.energy = alp;
  return best;
}

PulsePair acelp_pulse_search(const AcelpCorrelations& c, const PulsePair& placed, int t3, int t4) {
  const int p0 = placed.p0;
  const int p1 = placed.p1;
  alignas(16) int16_t v[8], dn4[8];
  for (int k = 0, p3 = t4; k < 8; ++k, p3 += 5) {
    v[k] = round_unsaturated(16384 * int32_t{c.rr[p0][p3]} + 16384 * int32_t{c.rr[p1][p3]} +
                             8192 * int32_t{c.rr[p3][p3]});
    dn4[k] = c.dn[p3];
  }
  const int16_t ps0 = placed.correlation;
  const int32_t alp0 = 16384 * int32_t{placed.energy};
  // The eight candidates of each third pulse in lanes: the correlations (add
  // saturates as _mm_adds_epi16 does), their squares by mult (the square in
  // 32 bits, >> 15, clipped by the pack as mult clips -32768^2), and the
  // energies, whose sums stay inside 32 bits and round without a clamp.
  const __m128i zero = _mm_setzero_si128();
  const __m128i dn4_lanes = _mm_load_si128(reinterpret_cast<const __m128i*>(dn4));
  const __m128i v_lanes = _mm_load_si128(reinterpret_cast<const __m128i*>(v));
  const __m128i weight_8192 = _mm_set1_epi32(8192);
  // 32768 v[k], from v sign-extended to 32 bits.
  const __m128i v_sign = _mm_srai_epi16(v_lanes, 15);
  const __m128i v32_low = _mm_slli_epi32(_mm_unpacklo_epi16(v_lanes, v_sign), 15);
  const __m128i v32_high = _mm_slli_epi32(_mm_unpackhi_epi16(v_lanes, v_sign), 15);
  PulsePair best{t3, t4, -1, 1};
  int16_t sq = -1, alp = 1;
  for (int p2 = t3; p2 < 40; p2 += 5) {
    const int16_t ps1 = add(ps0, c.dn[p2]);
    const int32_t alp1 = alp0 + 8192 * int32_t{c.rr[p0][p2]} + 8192 * int32_t{c.rr[p1][p2]} +
                         4096 * int32_t{c.rr[p2][p2]};
    const int16_t* row = c.rr[p2] + t4;
    const __m128i row_lanes = _mm_setr_epi16(row[0], row[5], row[10], row[15], row[20], row[25], row[30], row[35]);
    const __m128i ps2 = _mm_adds_epi16(_mm_set1_epi16(ps1), dn4_lanes);
    const __m128i ps2_low = _mm_unpacklo_epi16(ps2, zero);
    const __m128i ps2_high = _mm_unpackhi_epi16(ps2, zero);
    alignas(16) int16_t sq2[8], alp_16[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(sq2),
                    _mm_packs_epi32(_mm_srai_epi32(_mm_madd_epi16(ps2_low, ps2_low), 15),
                                    _mm_srai_epi32(_mm_madd_epi16(ps2_high, ps2_high), 15)));
    const __m128i base = _mm_set1_epi32(alp1 + 0x8000);
    const __m128i energy_low = _mm_add_epi32(
        _mm_add_epi32(base, v32_low), _mm_madd_epi16(_mm_unpacklo_epi16(row_lanes, zero), weight_8192));
    const __m128i energy_high = _mm_add_epi32(
        _mm_add_epi32(base, v32_high), _mm_madd_epi16(_mm_unpackhi_epi16(row_lanes, zero), weight_8192));
    _mm_store_si128(reinterpret_cast<__m128i*>(alp_16),
                    _mm_packs_epi32(_mm_srai_epi32(energy_low, 16), _mm_srai_epi32(energy_high, 16)));
    for (int k = 0; k < 8; ++k) {
      if (int32_t{alp} * sq2[k] - int32_t{sq} * alp_16[k] > 0) {
        sq = sq2[k];
        alp = alp_16[k];
        best.p0 = p2;
        best.p1 = t4 + 5 * k;
      }
    }
  }
  best.correlation = sq;
  best.energy = alp;
  return best;
}

int16_t scaled_difference(int32_t x1, int16_t e1, int32_t x2, int16_t e2, int16_t s,
                          int16_t& exponent) {
  int32_t d;
  if (e1 > e2) {
    d = l_sub(l_shl(x1, -(e1 - e2 + s)), l_shl(x2, -s));
    exponent = static_cast<int16_t>(e2 - s);
  } else {
    d = l_sub(l_shl(x1, -s), l_shl(x2, -(e2 - e1 + s)));
    exponent = static_cast<int16_t>(e1 - s);
  }
  const int16_t n = norm_l(d);
  exponent = static_cast<int16_t>(exponent + n - 16);
  return extract_h(l_shl(d, n));
}

void sum_autocorrelations(const int16_t* const sets[], const int16_t scales[], int count,
                          int16_t sum[11], int16_t& sum_scale) {
  int16_t smallest = scales[0];
  for (int i = 1; i < count; ++i) {
    if (scales[i] < smallest) smallest = scales[i];
  }
  const int16_t common = add(smallest, 14);
  int32_t total[11] = {};
  for (int i = 0; i < count; ++i) {
    const int16_t shift = sub(common, scales[i]);
    for (int j = 0; j < 11; ++j) total[j] = l_add(total[j], l_shl(int32_t{sets[i][j]}, shift));
  }
  const int16_t n = norm_l(total[0]);
  for (int j = 0; j < 11; ++j) sum[j] = extract_h(l_shl(total[j], n));
  sum_scale = add(common, sub(n, 16));
}

}  // namespace tavrin::media::g729
