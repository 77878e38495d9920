// LP analysis and LSP quantisation of the G.729 encoder (see encoder_lp.hpp).
#include "media/g729/encoder_lp.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <span>

#include "media/g729/basic_ops.hpp"
#include "media/g729/encoder.hpp"
#include "media/g729/encoder_kernels.hpp"
#include "media/g729/tables.hpp"
#include "media/g729/toolkit.hpp"

namespace tavrin::media::g729 {

void pre_process(int16_t samples[80], int16_t& x1, int16_t& x2, int32_t& y1, int32_t& y2) {
  int16_t in1 = x1, in2 = x2;
  int32_t out1 = y1, out2 = y2;
  for (int i = 0; i < 80; ++i) {
    const int16_t in0 = samples[i];
    int32_t t = mpy_32_16(out1, kPreFilterA[1]);
    t = l_add(t, mpy_32_16(out2, kPreFilterA[2]));
    t = l_mac(t, in0, kPreFilterB[0]);
    t = l_mac(t, in1, kPreFilterB[1]);
    t = l_mac(t, in2, kPreFilterB[2]);
    t = l_shl(t, 3);
    samples[i] = round16(t);
    in2 = in1;
    in1 = in0;
    out2 = out1;
    out1 = t;
  }
  x1 = in1;
  x2 = in2;
  y1 = out1;
  y2 = out2;
}

int16_t autocorrelation(const int16_t speech[240], int16_t r_h[13], int16_t r_l[13]) {
  // The windowed speech and sixteen zeros, so that every lag's sum runs over
  // whole vectors.
  alignas(16) int16_t y[240 + 16];
  for (int i = 0; i < 240; ++i) y[i] = mult_r(speech[i], kHammingWindow[i]);
  std::fill(y + 240, y + 256, int16_t{0});
  int16_t exponent = 1;
  int64_t energy;
  for (;;) {
    // Every term is positive: the saturating sum overflows exactly when the
    // exact sum passes 2^31 - 1.
    energy = 1;
    for (int i = 0; i < 240; ++i) energy += 2 * int64_t{y[i]} * y[i];
    if (energy <= 0x7FFFFFFF) break;
    for (int i = 0; i < 240; ++i) y[i] = shr(y[i], 2);
    exponent = add(exponent, 4);
  }
  const int norm = norm_l(static_cast<int32_t>(energy));
  const DoublePrecision r0 = l_extract(l_shl(static_cast<int32_t>(energy), norm));
  r_h[0] = r0.hi;
  r_l[0] = r0.lo;
  exponent = sub(exponent, static_cast<int16_t>(norm));
  for (int k = 1; k <= 12; ++k) {
    // No partial sum exceeds r[0] in magnitude (Cauchy-Schwarz), so these
    // sums stay within 32 bits in any order: eight products a step.
    __m128i lanes = _mm_setzero_si128();
    for (int j = 0; j < 240; j += 8) {
      lanes = _mm_add_epi32(lanes, _mm_madd_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(y + j)),
                                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + j + k))));
    }
    lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, 0x4e));
    lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, 0xb1));
    const int32_t s = static_cast<int32_t>(2 * static_cast<uint32_t>(_mm_cvtsi128_si32(lanes)));
    const DoublePrecision rk = l_extract(l_shl(s, norm));
    r_h[k] = rk.hi;
    r_l[k] = rk.lo;
  }
  return exponent;
}

void lag_window(int16_t r_h[13], int16_t r_l[13]) {
  for (int i = 1; i <= 12; ++i) {
    const DoublePrecision x =
        l_extract(mpy_32(r_h[i], r_l[i], kLagWindow[i - 1][0], kLagWindow[i - 1][1]));
    r_h[i] = x.hi;
    r_l[i] = x.lo;
  }
}


namespace {

inline int32_t mpy_dp(DoublePrecision x, DoublePrecision y) { return mpy_32(x.hi, x.lo, y.hi, y.lo); }

// 1 - k^2 for a reflection coefficient k (Q31), in double precision.
inline DoublePrecision one_minus_square(DoublePrecision k) {
  return l_extract(l_sub(kMax32, l_abs(mpy_dp(k, k))));
}

}  // namespace

bool levinson(const int16_t r_h[11], const int16_t r_l[11], LpFallback& fallback,
              int16_t a[11], int16_t rc[2], int16_t& error) {
  DoublePrecision r[11];
  for (int i = 0; i <= 10; ++i) r[i] = {r_h[i], r_l[i]};
  DoublePrecision coef[11], next[11];  // A(z) in Q27

  // K = A[1] = -R[1] / R[0]
  int32_t t1 = l_comp(r[1].hi, r[1].lo);
  int32_t t0 = div_32(l_abs(t1), r[0].hi, r[0].lo);
  if (t1 > 0) t0 = l_negate(t0);
  DoublePrecision k = l_extract(t0);
  const int16_t rc0 = k.hi;
  int16_t rc1 = 0;
  coef[1] = l_extract(l_shr(t0, 4));

  // Alpha = R[0] (1 - K^2), normalised.
  t0 = mpy_dp(r[0], one_minus_square(k));
  int alpha_exp = norm_l(t0);
  DoublePrecision alpha = l_extract(l_shl(t0, alpha_exp));

  for (int i = 2; i <= 10; ++i) {
    t0 = 0;
    for (int j = 1; j < i; ++j) t0 = l_add(t0, mpy_dp(r[j], coef[i - j]));
    t0 = l_shl(t0, 4);
    t0 = l_add(t0, l_comp(r[i].hi, r[i].lo));

    int32_t t2 = div_32(l_abs(t0), alpha.hi, alpha.lo);
    if (t0 > 0) t2 = l_negate(t2);
    t2 = l_shl(t2, alpha_exp);
    k = l_extract(t2);
    if (i == 2) rc1 = k.hi;

    // An unstable filter keeps the last stable one.
    if (abs_s(k.hi) > 32750) {
      std::copy(fallback.a.begin(), fallback.a.end(), a);
      rc[0] = fallback.rc[0];
      rc[1] = fallback.rc[1];
      return false;
    }

    for (int j = 1; j < i; ++j) {
      next[j] = l_extract(l_add(mpy_dp(k, coef[i - j]), l_comp(coef[j].hi, coef[j].lo)));
    }
    next[i] = l_extract(l_shr(t2, 4));

    t0 = mpy_dp(alpha, one_minus_square(k));
    const int n = norm_l(t0);
    alpha = l_extract(l_shl(t0, n));
    alpha_exp += n;
    for (int j = 1; j <= i; ++j) coef[j] = next[j];
  }

  error = shr(alpha.hi, alpha_exp);
  a[0] = 4096;
  for (int i = 1; i <= 10; ++i) {
    a[i] = round16(l_shl(l_comp(coef[i].hi, coef[i].lo), 1));
    fallback.a[i] = a[i];
  }
  rc[0] = rc0;
  rc[1] = rc1;
  fallback.rc[0] = rc0;
  fallback.rc[1] = rc1;
  return true;
}

void weight_lpc(const int16_t a[11], int16_t gamma, int16_t out[11]) {
  out[0] = a[0];
  int16_t factor = gamma;
  for (int i = 1; i < 10; ++i) {
    out[i] = round16(l_mult(a[i], factor));
    factor = round16(l_mult(factor, gamma));
  }
  out[10] = round16(l_mult(a[10], factor));
}

namespace {

// Where an LSP falls on the cosine table: the segment below it and the offset
// into the segment times the segment's acos slope (Q12). The LSPs fall as the
// index of the LSF rises, so the search for lsp[i] starts at the segment of
// lsp[i + 1]; kCosine[0] is 32767, so it ends at segment 0 at the latest.
struct CosineSegment {
  int16_t index;
  int32_t scaled_offset;
};
CosineSegment cosine_segment(int16_t lsp, int16_t from) {
  while (kCosine[from] < lsp) --from;
  return {from, l_mult(kSlopeAcos[from], sub(lsp, kCosine[from]))};
}

}  // namespace

void lsp_to_lsf_q13(const int16_t lsp[10], int16_t lsf[10]) {
  int16_t index = 63;
  for (int i = 9; i >= 0; --i) {
    const CosineSegment at = cosine_segment(lsp[i], index);
    index = at.index;
    const int16_t freq = add(shl(index, 9), extract_l(l_shr(at.scaled_offset, 12)));
    lsf[i] = mult(freq, 25736);
  }
}

void lsp_to_lsf_normalised(const int16_t lsp[10], int16_t lsf[10]) {
  int16_t index = 63;
  for (int i = 9; i >= 0; --i) {
    const CosineSegment at = cosine_segment(lsp[i], index);
    index = at.index;
    lsf[i] = add(round16(l_shl(at.scaled_offset, 3)), shl(index, 8));
  }
}

void lsf_prediction_residual(const int16_t lsf[10], const LsfPredictor& predictor,
                             const int16_t (&fg)[4][10], const int16_t (&fg_sum_inv)[10],
                             int16_t residual[10]) {
  // The erasure residual is this computation applied to the predictor's last
  // LSFs: put this frame's LSFs there.
  LsfPredictor with_frame = predictor;
  std::copy(lsf, lsf + 10, with_frame.last_lsf);
  lsf_erasure(with_frame, fg, fg_sum_inv, std::span<int16_t, 10>(residual, 10));
}

namespace {

// The first-stage codebook as pairs of neighbouring columns, row after row,
// so that one 16-bit multiply-add squares and sums two errors of a row.
struct FirstStagePairs {
  alignas(16) int16_t pairs[5][128][2];
};

FirstStagePairs first_stage_pairs() {
  FirstStagePairs layout{};
  for (int row = 0; row < 128; ++row) {
    for (int j = 0; j < 10; ++j) layout.pairs[j / 2][row][j % 2] = kLspcb1[row][j];
  }
  return layout;
}

const FirstStagePairs kFirstStage = first_stage_pairs();
const SecondStageLayout kSecondStageLow = second_stage_layout(kLspcb2Low);
const SecondStageLayout kSecondStageHigh = second_stage_layout(kLspcb2High);

// The first-stage row closest to the target in squared error, saturating as
// L_mac does (the first of equal ones). The errors are the saturating
// differences; every square is at most 2^30, so a pair of them is an exact
// unsigned 32-bit value, and the five pairs of a row add up in 64 bits. All
// terms are positive: the saturating sum is the exact doubled sum clamped.
int first_stage_search(const int16_t target[10]) {
  __m128i pair_target[5];
  for (int p = 0; p < 5; ++p) {
    pair_target[p] = pair_lanes(target[2 * p], target[2 * p + 1]);
  }
  alignas(16) int64_t sums[128];
  const __m128i zero = _mm_setzero_si128();
  for (int row = 0; row < 128; row += 4) {
    __m128i low = zero;   // rows row, row + 1
    __m128i high = zero;  // rows row + 2, row + 3
    for (int p = 0; p < 5; ++p) {
      const __m128i e =
          _mm_subs_epi16(pair_target[p], _mm_load_si128(reinterpret_cast<const __m128i*>(&kFirstStage.pairs[p][row][0])));
      const __m128i squares = _mm_madd_epi16(e, e);
      low = _mm_add_epi64(low, _mm_unpacklo_epi32(squares, zero));
      high = _mm_add_epi64(high, _mm_unpackhi_epi32(squares, zero));
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(sums + row), low);
    _mm_store_si128(reinterpret_cast<__m128i*>(sums + row + 2), high);
  }
  return first_closest(sums, 128);
}

}  // namespace

void quantise_lsp(const int16_t lsp[10], LsfPredictor& predictor, int16_t lsp_q[10],
                  uint16_t index[4]) {
  int16_t lsf[10], weights[10];
  lsp_to_lsf_q13(lsp, lsf);
  lsf_weights(lsf, weights);

  int first[2], lower[2], upper[2];
  int32_t distance[2];
  for (int mode = 0; mode < 2; ++mode) {
    int16_t target[10];
    lsf_prediction_residual(lsf, predictor, kFg[mode], kFgSumInv[mode], target);

    const int best = first_stage_search(target);
    first[mode] = best;
    lower[mode] = lsf_codebook_search(target, weights, kLspcb1[best], kSecondStageLow);
    upper[mode] = lsf_codebook_search(target + 5, weights + 5, kLspcb1[best] + 5, kSecondStageHigh);

    int16_t candidate[10];
    for (int j = 0; j < 5; ++j) {
      candidate[j] = add(kLspcb1[best][j], kLspcb2Low[lower[mode]][j]);
      candidate[j + 5] = add(kLspcb1[best][j + 5], kLspcb2High[upper[mode]][j]);
    }
    lsf_spread(std::span<int16_t, 10>(candidate), 10);
    lsf_spread(std::span<int16_t, 10>(candidate), 5);

    int32_t total = 0;
    for (int j = 0; j < 10; ++j) {
      const int16_t e = mult(sub(candidate[j], target[j]), kFgSum[mode][j]);
      const int16_t weighted = extract_h(l_shl(l_mult(weights[j], e), 4));
      total = l_mac(total, weighted, e);
    }
    distance[mode] = total;
  }
  const int mode = distance[1] < distance[0] ? 1 : 0;
  index[0] = static_cast<uint16_t>(mode);
  index[1] = static_cast<uint16_t>(first[mode]);
  index[2] = static_cast<uint16_t>(lower[mode]);
  index[3] = static_cast<uint16_t>(upper[mode]);

  int16_t lsf_q[10];
  lsf_decode(predictor, index[0], index[1], index[2], index[3], lsf_q);
  lsf_to_lsp(lsf_q, std::span<int16_t, 10>(lsp_q, 10));
}

}  // namespace tavrin::media::g729
