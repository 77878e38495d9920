// Pitch, fixed-codebook and gain searches of the G.729 encoder (see
// encoder_search.hpp).
#include "media/g729/encoder_search.hpp"

#include <emmintrin.h>

#include "media/g729/basic_ops.hpp"
#include "media/g729/encoder_kernels.hpp"
#include "media/g729/tables.hpp"
#include "media/g729/toolkit.hpp"

namespace tavrin::media::g729 {

namespace {

// The scaled weighted speech of the open-loop search, samples -143..79, with
// its samples split by parity so that the correlations over every second
// sample read contiguous memory.
struct PitchSignal {
  const int16_t* s;       // s[-143..79]
  int16_t even[112];      // even[m] = s[2m - 144] (m >= 1)
  int16_t odd[112];       // odd[m] = s[2m - 143]
  bool exact;             // twice the whole signal's energy fits 31 bits

  // The 40 samples s[j - lag], j = 0, 2, ..., 78.
  const int16_t* delayed(int lag) const {
    return (lag & 1) == 0 ? even + 72 - lag / 2 : odd + 71 - (lag - 1) / 2;
  }

  // The saturating sum from `start` of s[j] s[j - lag] (or of s[j - lag]^2
  // when `energy`) over j = 0, 2, ..., 78. When twice the whole signal's
  // energy stays below 2^31 no partial sum can saturate (Cauchy-Schwarz) and
  // a plain 32-bit sum is exact.
  int32_t sum(int32_t start, int lag, bool energy) const {
    const int16_t* b = delayed(lag);
    const int16_t* a = energy ? b : even + 72;
    return exact ? plain_mac_sum(start, a, b, 40) : l_mac_sum(start, a, b, 40);
  }
};

// Lag search over [from, to) with the given step; the first strictly largest
// correlation wins.
inline int16_t best_lag(const PitchSignal& p, int from, int to, int step, int32_t& best) {
  best = INT32_MIN;
  int16_t lag = static_cast<int16_t>(from);
  for (int i = from; i < to; i += step) {
    const int32_t c = p.sum(0, i, false);
    if (c > best) {
      best = c;
      lag = static_cast<int16_t>(i);
    }
  }
  return lag;
}

// max / sqrt(energy of the delayed signal) for the chosen lag.
inline int16_t normalised_maximum(const PitchSignal& p, int lag, int32_t max) {
  const int32_t energy = inv_sqrt(p.sum(1, lag, true));
  const DoublePrecision m = l_extract(max);
  const DoublePrecision e = l_extract(energy);
  return extract_l(mpy_32(m.hi, m.lo, e.hi, e.lo));
}

}  // namespace

int16_t open_loop_pitch(const int16_t* weighted) {
  int16_t buffer[143 + 80];
  int16_t* s = buffer + 143;
  int64_t energy = 0;
  bool overflow = false;
  for (int i = -143; i < 80; i += 2) {
    energy += 2 * int64_t{weighted[i]} * weighted[i];
    if (energy > 0x7FFFFFFF) overflow = true;
  }
  if (overflow) {
    for (int i = -143; i < 80; ++i) s[i] = shr(weighted[i], 3);
  } else if (energy < 1048576) {
    for (int i = -143; i < 80; ++i) s[i] = shl(weighted[i], 3);
  } else {
    for (int i = -143; i < 80; ++i) s[i] = weighted[i];
  }

  PitchSignal p;
  p.s = s;
  int64_t all = 0;
  for (int i = -143; i < 80; ++i) all += int64_t{s[i]} * s[i];
  p.exact = 2 * all + 1 <= 0x7FFFFFFF;
  p.even[0] = 0;
  for (int m = 1; m < 112; ++m) p.even[m] = s[2 * m - 144];
  for (int m = 0; m < 112; ++m) p.odd[m] = s[2 * m - 143];

  int32_t max;
  int16_t t1 = best_lag(p, 20, 40, 1, max);
  int16_t max1 = normalised_maximum(p, t1, max);
  int16_t t2 = best_lag(p, 40, 80, 1, max);
  int16_t max2 = normalised_maximum(p, t2, max);
  int16_t t3 = best_lag(p, 80, 143, 2, max);
  {
    const int16_t centre = t3;
    int32_t c = p.sum(0, centre + 1, false);
    if (c > max) {
      max = c;
      t3 = static_cast<int16_t>(centre + 1);
    }
    c = p.sum(0, centre - 1, false);
    if (c > max) {
      max = c;
      t3 = static_cast<int16_t>(centre - 1);
    }
  }
  const int16_t max3 = normalised_maximum(p, t3, max);

  int16_t i = sub(shl(t2, 1), t3);
  if (abs_s(i) < 5) max2 = add(max2, shr(max3, 2));
  i = add(i, t2);
  if (abs_s(i) < 7) max2 = add(max2, shr(max3, 2));
  i = sub(shl(t1, 1), t2);
  if (abs_s(i) < 5) max1 = add(max1, mult(max2, 6554));
  i = add(i, t1);
  if (abs_s(i) < 7) max1 = add(max1, mult(max2, 6554));

  if (max1 < max2) {
    max1 = max2;
    t1 = t2;
  }
  if (max1 < max3) t1 = t3;
  return t1;
}

int16_t closed_loop_pitch(int16_t* exc, const int16_t xn[40], const int16_t h[40], int16_t t_min,
                          int16_t t_max, bool first_subframe, int16_t& fraction) {
  int16_t dn[40];
  target_correlation(h, xn, dn);

  // The energies of dn and of the past excitation the lags reach bound every
  // correlation's partial sums.
  int64_t e_dn = 0, e_exc = 0;
  for (int i = 0; i < 40; ++i) e_dn += int32_t{dn[i]} * dn[i];
  for (int i = -t_max; i < 40 - t_min; ++i) e_exc += int32_t{exc[i]} * exc[i];
  const bool exact = mac_sums_stay_exact(e_dn, e_exc);
  int32_t max = INT32_MIN;
  int16_t t0 = t_min;
  for (int16_t t = t_min; t <= t_max; ++t) {
    const int32_t c = exact ? plain_mac_sum(0, dn, exc - t, 40) : l_mac_sum(0, dn, exc - t, 40);
    if (c > max) {
      max = c;
      t0 = t;
    }
  }

  adaptive_codebook(exc, t0, 0, 40);
  max = l_mac_sum(0, dn, exc, 40);
  fraction = 0;
  if (first_subframe && t0 > 84) return t0;

  int16_t kept[40];
  for (int i = 0; i < 40; ++i) kept[i] = exc[i];
  adaptive_codebook(exc, t0, -1, 40);
  int32_t c = l_mac_sum(0, dn, exc, 40);
  if (c > max) {
    max = c;
    fraction = -1;
    for (int i = 0; i < 40; ++i) kept[i] = exc[i];
  }
  adaptive_codebook(exc, t0, 1, 40);
  c = l_mac_sum(0, dn, exc, 40);
  if (c > max) {
    fraction = 1;
  } else {
    for (int i = 0; i < 40; ++i) exc[i] = kept[i];
  }
  return t0;
}

namespace {

// <a, b> from `start`, normalised to 16 bits with its exponent; when the sum
// saturates, <a_scaled, b_scaled> instead, its exponent lowered by
// `scaled_shift` (the scaled vectors are the originals shifted right).
int16_t normalised_dot(int32_t start, const int16_t* a, const int16_t* b, const int16_t* a_scaled,
                       const int16_t* b_scaled, int16_t scaled_shift, int16_t& exponent) {
  bool saturated = false;
  int32_t s = start;
  for (int i = 0; i < 40; ++i) s = l_mac(s, a[i], b[i], saturated);
  if (saturated) s = l_mac_sum(start, a_scaled, b_scaled, 40);
  exponent = static_cast<int16_t>(norm_l(s));
  const int16_t value = round16(l_shl(s, exponent));
  if (saturated) exponent = sub(exponent, scaled_shift);
  return value;
}

}  // namespace

int16_t pitch_gain(const int16_t xn[40], const int16_t y1[40], int16_t coeff[4]) {
  int16_t scaled[40];
  for (int i = 0; i < 40; ++i) scaled[i] = shr(y1[i], 2);
  int16_t exp_yy, exp_xy;
  const int16_t yy = normalised_dot(1, y1, y1, scaled, scaled, 4, exp_yy);
  int16_t xy = normalised_dot(0, xn, y1, xn, scaled, 2, exp_xy);

  coeff[0] = yy;
  coeff[1] = sub(15, exp_yy);
  coeff[2] = xy;
  coeff[3] = sub(15, exp_xy);
  if (xy <= 0) {
    coeff[3] = -15;
    return 0;
  }
  xy = shr(xy, 1);
  int16_t gain = div_q15(xy, yy);
  gain = shr(gain, sub(exp_xy, exp_yy));
  return gain > 19661 ? int16_t{19661} : gain;
}

bool taming_needed(const int32_t errors[4], int16_t t0, int16_t fraction) {
  const int16_t t1 = fraction > 0 ? static_cast<int16_t>(t0 + 1) : t0;
  int lowest = t1 - 50;
  if (lowest < 0) lowest = 0;
  const int zone1 = lowest / 40 > 3 ? 3 : lowest / 40;
  const int zone2 = (t1 + 8) / 40 > 3 ? 3 : (t1 + 8) / 40;
  int32_t largest = -1;
  for (int i = zone2; i >= zone1; --i) {
    if (errors[i] > largest) largest = errors[i];
  }
  return largest > 983040000;
}

namespace {

// Folds the pulse signs into the upper triangle of rr and mirrors it: an entry
// of two positions of equal sign is multiplied (mult) by 32767, of opposite
// signs by -32768.
inline int16_t fold_sign(int16_t v, bool opposite_signs) {
  // mult(v, 32767) is v - 1 for a positive v and v otherwise; mult(v,
  // -32768) is -v, saturating.
  const int16_t same = static_cast<int16_t>(v > 0 ? v - 1 : v);
  const int16_t opposite = v == -32768 ? int16_t{32767} : static_cast<int16_t>(-v);
  return opposite_signs ? opposite : same;
}

void fold_signs(const int16_t sign[40], int16_t rr[40][40]) {
  for (int i = 0; i < 40; ++i) {
    for (int j = i + 1; j < 40; ++j) rr[i][j] = fold_sign(rr[i][j], (sign[i] < 0) != (sign[j] < 0));
  }
  for (int i = 0; i < 40; ++i) {
    for (int j = i + 1; j < 40; ++j) rr[j][i] = rr[i][j];
  }
}

// Transposes the 8 x 8 block of 16-bit entries in rows.
inline void transpose8(__m128i (&r)[8]) {
  const __m128i t0 = _mm_unpacklo_epi16(r[0], r[1]), t1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i t2 = _mm_unpacklo_epi16(r[2], r[3]), t3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i t4 = _mm_unpacklo_epi16(r[4], r[5]), t5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i t6 = _mm_unpacklo_epi16(r[6], r[7]), t7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
  const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
  const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
  const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
  r[0] = _mm_unpacklo_epi64(u0, u4);
  r[1] = _mm_unpackhi_epi64(u0, u4);
  r[2] = _mm_unpacklo_epi64(u1, u5);
  r[3] = _mm_unpackhi_epi64(u1, u5);
  r[4] = _mm_unpacklo_epi64(u2, u6);
  r[5] = _mm_unpackhi_epi64(u2, u6);
  r[6] = _mm_unpacklo_epi64(u3, u7);
  r[7] = _mm_unpackhi_epi64(u3, u7);
}

// rr[j][i] = rr[i][j] for every i > j, in 8 x 8 blocks: a block below the
// diagonal lands transposed above it; a block on the diagonal keeps its lower
// half and takes its upper half from its transpose.
void mirror_lower_triangle(int16_t rr[40][40]) {
  for (int bi = 0; bi < 40; bi += 8) {
    for (int bj = 0; bj <= bi; bj += 8) {
      __m128i r[8];
      for (int a = 0; a < 8; ++a) r[a] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&rr[bi + a][bj]));
      if (bj == bi) {
        __m128i kept[8];
        for (int a = 0; a < 8; ++a) kept[a] = r[a];
        transpose8(r);
        for (int a = 0; a < 8; ++a) {
          // Lanes b > a take the transpose.
          const __m128i upper = _mm_cmpgt_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), _mm_set1_epi16(static_cast<int16_t>(a)));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(&rr[bi + a][bj]),
                           _mm_or_si128(_mm_and_si128(upper, r[a]), _mm_andnot_si128(upper, kept[a])));
        }
      } else {
        transpose8(r);
        for (int a = 0; a < 8; ++a) _mm_storeu_si128(reinterpret_cast<__m128i*>(&rr[bj + a][bi]), r[a]);
      }
    }
  }
}

// The correlations of the (sharpened) impulse response for the codebook
// search, with the pulse signs folded in (see fold_signs).
void impulse_correlations(const int16_t h_in[40], const int16_t sign[40], int16_t rr[40][40]) {
  bool saturated = false;
  int32_t energy = 0;
  for (int i = 0; i < 40; ++i) energy = l_mac(energy, h_in[i], h_in[i], saturated);
  int16_t h[40];
  if (extract_h(energy) > 32000) {
    for (int i = 0; i < 40; ++i) h[i] = shr(h_in[i], 1);
  } else {
    const int k = shr(static_cast<int16_t>(norm_l(energy)), 1);
    for (int i = 0; i < 40; ++i) h[i] = shl(h_in[i], k);
  }
  // rr[i][i + d] = the sum of h[k] h[k + d] for k = 0..39 - i - d, accumulated
  // from k = 0 along each diagonal. Unless the energy saturated, the scaled
  // response's doubled energy stays below 2^31 and bounds every partial sum
  // of every diagonal (Cauchy-Schwarz), so plain 32-bit sums are exact; they
  // advance all diagonals together, one k at a time.
  if (saturated) {
    for (int d = 0; d < 40; ++d) {
      int32_t acc = 0;
      for (int k = 0; k + d < 40; ++k) {
        acc = l_mac(acc, h[k], h[k + d]);
        rr[39 - d - k][39 - k] = extract_h(acc);
      }
    }
    fold_signs(sign, rr);
    return;
  }
  // Step k completes the entries (39 - k - d, 39 - k): written as the lower
  // triangle's row 39 - k, in memory order, with the signs folded in; the
  // matrix is symmetric, so the upper triangle is its mirror. The diagonals'
  // sums are kept in reverse, sums[39 - d], undoubled (extract_h of the
  // doubled sum is the sum >> 15), over the response in reverse, so that both
  // run forwards through memory.
  // reversed[40 + m] = h[39 - m], sign-extended to 32 bits, after 40 zeros:
  // step k adds h[k] reversed[40 + j - k] to sums[j] for every j, and the
  // zeros leave the diagonals k does not reach unchanged. As 32-bit lanes
  // multiplied by h[k] zero-extended, _mm_madd_epi16 gives the exact products.
  alignas(16) int32_t reversed[88] = {};
  for (int m = 0; m < 40; ++m) reversed[40 + m] = h[39 - m];
  alignas(16) int32_t sums[88] = {};
  // 0xffff for the positions of a negative sign.
  alignas(16) int16_t negative[48] = {};
  for (int j = 0; j < 40; ++j) negative[j] = sign[j] < 0 ? int16_t{-1} : int16_t{0};
  const __m128i zero = _mm_setzero_si128();
  for (int k = 0; k < 40; ++k) {
    const __m128i hk = _mm_set1_epi32(static_cast<uint16_t>(h[k]));
    for (int j = k & ~3; j < 40; j += 4) {
      const __m128i* at = reinterpret_cast<const __m128i*>(reversed + 40 + j - k);
      __m128i* sum = reinterpret_cast<__m128i*>(sums + j);
      _mm_store_si128(sum, _mm_add_epi32(_mm_load_si128(sum), _mm_madd_epi16(_mm_loadu_si128(at), hk)));
    }
    const int row = 39 - k;
    int16_t* out = rr[row];
    // Entry (i, row) is diagonal row - i: sums[k + i]. Eight entries at a
    // time; those past the row's diagonal are overwritten below. fold_sign
    // in lanes: v - 1 where v > 0 for equal signs, -v saturating for
    // opposite ones.
    const __m128i negative_row = _mm_set1_epi16(negative[row]);
    for (int i = 0; i < row; i += 8) {
      const __m128i low = _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + k + i)), 15);
      const __m128i high = _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + k + i + 4)), 15);
      const __m128i v = _mm_packs_epi32(low, high);
      const __m128i same = _mm_add_epi16(v, _mm_cmpgt_epi16(v, zero));
      const __m128i opposite = _mm_subs_epi16(zero, v);
      const __m128i flip =
          _mm_xor_si128(negative_row, _mm_load_si128(reinterpret_cast<const __m128i*>(negative + i)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                       _mm_or_si128(_mm_and_si128(flip, opposite), _mm_andnot_si128(flip, same)));
    }
    out[row] = static_cast<int16_t>(sums[39] >> 15);
  }
  mirror_lower_triangle(rr);
}

}  // namespace

int16_t fixed_codebook(const int16_t x[40], int16_t h[40], int16_t t0, int16_t sharpening,
                       int16_t code[40], int16_t y[40], int16_t& signs) {
  const int16_t sharp = shl(sharpening, 1);
  if (t0 < 40) {
    for (int i = t0; i < 40; ++i) h[i] = add(h[i], mult(h[i - t0], sharp));
  }

  AcelpCorrelations c;
  target_correlation(h, x, c.dn);

  int16_t sign[40];
  for (int i = 0; i < 40; ++i) {
    if (c.dn[i] >= 0) {
      sign[i] = 32767;
    } else {
      sign[i] = -32768;
      c.dn[i] = negate(c.dn[i]);
    }
  }
  impulse_correlations(h, sign, c.rr);

  int16_t best_sq = -1, best_alp = 1;
  int ip0 = 0, ip1 = 1, ip2 = 2, ip3 = 3;
  for (int track = 3; track < 5; ++track) {
    // Pulses on tracks 2 and 3/4, then 0 and 1.
    PulsePair a = acelp_track_maxima(c, 2, track);
    PulsePair b = acelp_pulse_search(c, a, 0, 1);
    if (int32_t{best_alp} * b.correlation - int32_t{best_sq} * b.energy > 0) {
      best_sq = b.correlation;
      best_alp = b.energy;
      ip2 = a.p0;
      ip3 = a.p1;
      ip0 = b.p0;
      ip1 = b.p1;
    }
    // Pulses on tracks 3/4 and 0, then 1 and 2.
    a = acelp_track_maxima(c, track, 0);
    b = acelp_pulse_search(c, a, 1, 2);
    if (int32_t{best_alp} * b.correlation - int32_t{best_sq} * b.energy > 0) {
      best_sq = b.correlation;
      best_alp = b.energy;
      ip3 = a.p0;
      ip0 = a.p1;
      ip1 = b.p0;
      ip2 = b.p1;
    }
  }

  const int pulse[4] = {ip0, ip1, ip2, ip3};
  for (int i = 0; i < 40; ++i) code[i] = 0;
  for (int k = 0; k < 4; ++k) code[pulse[k]] = shr(sign[pulse[k]], 2);

  for (int i = 0; i < ip0; ++i) y[i] = 0;
  if (sign[ip0] > 0) {
    for (int i = ip0, j = 0; i < 40; ++i, ++j) y[i] = h[j];
  } else {
    for (int i = ip0, j = 0; i < 40; ++i, ++j) y[i] = negate(h[j]);
  }
  for (int k = 1; k < 4; ++k) {
    const int p = pulse[k];
    if (sign[p] > 0) {
      for (int i = p, j = 0; i < 40; ++i, ++j) y[i] = add(y[i], h[j]);
    } else {
      for (int i = p, j = 0; i < 40; ++i, ++j) y[i] = sub(y[i], h[j]);
    }
  }

  signs = 0;
  for (int k = 0; k < 4; ++k) {
    if (sign[pulse[k]] > 0) signs = static_cast<int16_t>(signs | (1 << k));
  }
  const int fourth = ip3 / 5;
  const int on_track4 = ip3 - (fourth * 5 + 3);
  const int16_t index = static_cast<int16_t>(ip0 / 5 + ((ip1 / 5) << 3) + ((ip2 / 5) << 6) +
                                             ((2 * fourth + on_track4) << 9));

  if (t0 < 40) {
    for (int i = t0; i < 40; ++i) code[i] = add(code[i], mult(code[i - t0], sharp));
  }
  return index;
}

namespace {

// Correlations <y2,y2>, -2<x,y2> and 2<y1,y2> with their exponents.
void code_correlations(const int16_t xn[40], const int16_t y1[40], const int16_t y2[40],
                       int16_t g[5], int16_t e[5]) {
  int16_t scaled[40];
  for (int i = 0; i < 40; ++i) scaled[i] = shr(y2[i], 3);
  int32_t acc = l_mac_sum(1, scaled, scaled, 40);
  int16_t n = norm_l(acc);
  g[2] = round16(l_shl(acc, n));
  e[2] = add(n, 19 - 16);

  acc = l_mac_sum(1, xn, scaled, 40);
  n = norm_l(acc);
  g[3] = negate(round16(l_shl(acc, n)));
  e[3] = sub(add(n, 10 - 16), 1);

  acc = l_mac_sum(1, y1, scaled, 40);
  n = norm_l(acc);
  g[4] = round16(l_shl(acc, n));
  e[4] = sub(add(n, 10 - 16), 1);
}

// Preselection of 4 first-stage and 8 second-stage gain codebook entries.
void preselect(const int16_t best_gain[2], int16_t gcode0, int& cand1, int& cand2) {
  const int32_t cfbg = l_mult(kGainCoef[0][0], best_gain[0]);
  int32_t acc = l_shr(kGainCoefL[1][1], 15);
  acc = l_add(cfbg, acc);
  int16_t acc_h = extract_h(acc);
  int32_t preg = l_mult(acc_h, gcode0);
  acc = l_shl(l_deposit_l(best_gain[1]), 7);
  acc = l_sub(acc, preg);
  acc_h = extract_h(l_shl(acc, 2));
  const int32_t tmp_x = l_mult(acc_h, -17103);

  acc = l_shr(kGainCoefL[0][1], 10);
  acc = l_sub(cfbg, acc);
  acc_h = extract_h(acc);
  acc_h = mult(acc_h, gcode0);
  const int32_t tmp = l_mult(acc_h, kGainCoef[1][0]);
  preg = l_mult(kGainCoef[0][0], best_gain[1]);
  acc = l_sub(tmp, l_shr(preg, 3));
  acc_h = extract_h(l_shl(acc, 2));
  const int32_t tmp_y = l_mult(acc_h, -17103);

  constexpr int16_t sft_y = (14 + 4 + 1) - 16;
  constexpr int16_t sft_x = (15 + 4 + 1) - 15;
  cand1 = 0;
  cand2 = 0;
  if (gcode0 > 0) {
    while (cand1 < 4 && l_sub(tmp_y, l_shr(l_mult(kThr1[cand1], gcode0), sft_y)) > 0) ++cand1;
    while (cand2 < 8 && l_sub(tmp_x, l_shr(l_mult(kThr2[cand2], gcode0), sft_x)) > 0) ++cand2;
  } else {
    while (cand1 < 4 && l_sub(tmp_y, l_shr(l_mult(kThr1[cand1], gcode0), sft_y)) < 0) ++cand1;
    while (cand2 < 8 && l_sub(tmp_x, l_shr(l_mult(kThr2[cand2], gcode0), sft_x)) < 0) ++cand2;
  }
}

}  // namespace

int16_t quantise_gains(const int16_t xn[40], const int16_t y1[40], const int16_t y2[40],
                       const int16_t code[40], const int16_t pitch_coeff[4],
                       const int16_t past_energies[4], bool tamed) {
  int16_t g[5], e[5];
  g[0] = pitch_coeff[0];
  e[0] = negate(pitch_coeff[1]);
  g[1] = negate(pitch_coeff[2]);
  e[1] = negate(add(pitch_coeff[3], 1));
  code_correlations(xn, y1, y2, g, e);

  const GainPrediction prediction = gain_predict(std::span<const int16_t, 4>(past_energies, 4),
                                                 std::span<const int16_t, 40>(code, 40));
  const int16_t gcode0 = prediction.gain;
  const int16_t exp_gcode0 = prediction.exponent;

  // tmp = -1 / (4 c0 c2 - c4^2)
  int16_t exp_denom;
  const int16_t denom =
      scaled_difference(l_mult(g[0], g[2]), static_cast<int16_t>(e[0] + e[2] + 1 - 2),
                        l_mult(g[4], g[4]), static_cast<int16_t>(e[4] + e[4] + 1), 0, exp_denom);
  const int16_t inv_denom = negate(div_q15(16384, denom));
  const int16_t exp_inv_denom = sub(14 + 15, exp_denom);

  int16_t best_gain[2];
  int16_t exp_nume;
  int16_t nume = scaled_difference(l_mult(g[2], g[1]), add(e[2], e[1]), l_mult(g[3], g[4]),
                                   static_cast<int16_t>(e[3] + e[4] + 1), 1, exp_nume);
  int16_t sft = sub(add(exp_nume, exp_inv_denom), 9 + 16 - 1);
  best_gain[0] = extract_h(l_shr(l_mult(nume, inv_denom), sft));
  if (tamed && best_gain[0] > 481) best_gain[0] = 481;

  nume = scaled_difference(l_mult(g[0], g[3]), add(e[0], e[3]), l_mult(g[1], g[4]),
                           static_cast<int16_t>(e[1] + e[4] + 1), 1, exp_nume);
  sft = sub(add(exp_nume, exp_inv_denom), 2 + 16 - 1);
  best_gain[1] = extract_h(l_shr(l_mult(nume, inv_denom), sft));

  int16_t gcode0_q4;
  if (exp_gcode0 >= 4) {
    gcode0_q4 = shr(gcode0, sub(exp_gcode0, 4));
  } else {
    gcode0_q4 = extract_h(l_shl(l_deposit_l(gcode0), sub(4 + 16, exp_gcode0)));
  }
  int cand1, cand2;
  preselect(best_gain, gcode0_q4, cand1, cand2);

  int16_t exp_min[5];
  exp_min[0] = add(e[0], 13);
  exp_min[1] = add(e[1], 14);
  exp_min[2] = add(e[2], sub(shl(exp_gcode0, 1), 21));
  exp_min[3] = add(e[3], sub(exp_gcode0, 3));
  exp_min[4] = add(e[4], sub(exp_gcode0, 4));
  int16_t e_min = exp_min[0];
  for (int i = 1; i < 5; ++i) {
    if (exp_min[i] < e_min) e_min = exp_min[i];
  }
  int16_t coeff[5], coeff_lsf[5];
  for (int i = 0; i < 5; ++i) {
    const int32_t t = l_shr(l_deposit_h(g[i]), sub(exp_min[i], e_min));
    const DoublePrecision d = l_extract(t);
    coeff[i] = d.hi;
    coeff_lsf[i] = d.lo;
  }

  int32_t dist_min = 0x7FFFFFFF;
  int index1 = cand1, index2 = cand2;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) {
      const int16_t g_pitch = add(kGbk1[cand1 + i][0], kGbk2[cand2 + j][0]);
      if (tamed && g_pitch >= 16383) continue;
      const int16_t sum = extract_l(l_shr(l_add(kGbk1[cand1 + i][1], kGbk2[cand2 + j][1]), 1));
      const int16_t g_code = mult(gcode0, sum);
      const int16_t g2_pitch = mult(g_pitch, g_pitch);
      const int16_t g2_code = mult(g_code, g_code);
      const int16_t g_pit_cod = mult(g_code, g_pitch);
      int32_t t = mpy_32_16(coeff[0], coeff_lsf[0], g2_pitch);
      t = l_add(t, mpy_32_16(coeff[1], coeff_lsf[1], g_pitch));
      t = l_add(t, mpy_32_16(coeff[2], coeff_lsf[2], g2_code));
      t = l_add(t, mpy_32_16(coeff[3], coeff_lsf[3], g_code));
      t = l_add(t, mpy_32_16(coeff[4], coeff_lsf[4], g_pit_cod));
      if (l_sub(t, dist_min) < 0) {
        dist_min = t;
        index1 = cand1 + i;
        index2 = cand2 + j;
      }
    }
  }
  return static_cast<int16_t>((kMap1[index1] << 4) | kMap2[index2]);
}

}  // namespace tavrin::media::g729
