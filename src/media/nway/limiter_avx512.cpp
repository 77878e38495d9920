// The limiters' AVX-512 loop: eight envelopes in the 64-bit lanes of one
// register, stepped together sample by sample, and each pair of steps'
// scaling and knee computed right after them, sixteen lanes in single
// precision where the envelopes allow, else eight lanes of doubles.
//
// The envelope's step: attack by ceil((target - e) / 48), release by
// floor((e - target) / 3840), both as the high half of a 52-bit product
// (vpmadd52huq): floor(n / d) = (n x ceil(2^52 / d)) >> 52 whenever
// n x (ceil(2^52 / d) x d - 2^52) < 2^52, which the static_asserts below check
// for every n the step can meet.
//
// The scaling's quotient |x| x 6291456 / e (below 2^31) comes from a
// reciprocal estimate refined by one Newton step (relative error near
// 2^-28, so within 2^-11 of a quotient below 2^17) and, in the few lanes
// whose quotient may be larger, by a second (near 2^-52); the knee's
// 8191 (m - 24576) / (m - 16385) (below 8192) from one refined by one step:
// each within 2^-11 of the true quotient, which settled_quotient then makes
// exact. Where every envelope of two steps is below 2^30, the sixteen lanes
// of both are scaled at once instead, and bent by the knee, in single
// precision made exact by a remainder in 32-bit integers (scale_sixteen,
// bend_sixteen). Every value it tests is an
// integer below 2^54 that a double holds (|x| x 6291456 is 3 |x| x 2^21), so
// a fused multiply-add gives q x divisor - dividend exactly.
#include <immintrin.h>

#include <algorithm>
#include <array>

#include "media/nway/limiter.hpp"
#include "media/nway/limiter_vector.hpp"

// GCC 12's AVX-512 intrinsics start many results from an undefined register,
// which its -Wmaybe-uninitialized (and, in an instrumented build for a
// profile, -Wuninitialized) reports once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#define TAVRIN_AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512ifma,fma")))

namespace tavrin::media::nway {
namespace {

constexpr uint64_t kAttackSteps = 48;
constexpr uint64_t kReleaseSteps = 3840;
constexpr uint64_t kTwo52 = uint64_t{1} << 52;
// Both steps' numerators stay below 2^40: targets are at most 2^39 and the
// envelopes below 2^40.
constexpr uint64_t kLargestNumerator = (uint64_t{1} << 40) - 1;

constexpr uint64_t reciprocal52(uint64_t divisor) { return (kTwo52 + divisor - 1) / divisor; }
constexpr bool divides_exactly(uint64_t divisor) {
  const uint64_t excess = reciprocal52(divisor) * divisor - kTwo52;
  return excess == 0 || kLargestNumerator < kTwo52 / excess;
}
static_assert(divides_exactly(kAttackSteps));
static_assert(divides_exactly(kReleaseSteps));

// Word indices that turn 16 steps of 8 lanes (word 8 s + k, over four
// registers taken in pairs) into lanes k and k + 1 of 16 steps each.
constexpr std::array<std::array<uint16_t, 32>, 4> make_rows() {
  std::array<std::array<uint16_t, 32>, 4> rows{};
  for (size_t pair = 0; pair < 4; ++pair) {
    for (size_t w = 0; w < 32; ++w) rows[pair][w] = static_cast<uint16_t>(8 * (w % 8) + 2 * pair + w / 16);
  }
  return rows;
}
constexpr std::array<std::array<uint16_t, 32>, 4> kRows = make_rows();
constexpr __mmask32 kLaterSteps = 0xff00ff00u;  // steps 8..15 of each lane

// The eight rows of 16 samples turned into eight registers, register m
// holding step 2m of lanes 0..7 and then step 2m + 1.
TAVRIN_AVX512_TARGET inline void transpose(const __m512i (&rows)[8], __m512i (&steps)[8]) {
  __m512i low[4], high[4];
  for (int p = 0; p < 4; ++p) {
    low[p] = _mm512_unpacklo_epi32(rows[2 * p], rows[2 * p + 1]);
    high[p] = _mm512_unpackhi_epi32(rows[2 * p], rows[2 * p + 1]);
  }
  // columns[g][c]: lane l holds rows 4g .. 4g + 3 of column 4l + c.
  __m512i columns[2][4];
  for (int g = 0; g < 2; ++g) {
    columns[g][0] = _mm512_unpacklo_epi64(low[2 * g], low[2 * g + 1]);
    columns[g][1] = _mm512_unpackhi_epi64(low[2 * g], low[2 * g + 1]);
    columns[g][2] = _mm512_unpacklo_epi64(high[2 * g], high[2 * g + 1]);
    columns[g][3] = _mm512_unpackhi_epi64(high[2 * g], high[2 * g + 1]);
  }
  __m512i first[4], second[4];  // lanes 0, 1 and 2, 3 of both groups
  for (int c = 0; c < 4; ++c) {
    first[c] = _mm512_shuffle_i32x4(columns[0][c], columns[1][c], _MM_SHUFFLE(1, 0, 1, 0));
    second[c] = _mm512_shuffle_i32x4(columns[0][c], columns[1][c], _MM_SHUFFLE(3, 2, 3, 2));
  }
  // Step 2m is column 4l + c with l = m / 2 and c = 2 (m mod 2); step 2m + 1
  // is column 4l + c + 1.
  steps[0] = _mm512_shuffle_i32x4(first[0], first[1], _MM_SHUFFLE(2, 0, 2, 0));
  steps[1] = _mm512_shuffle_i32x4(first[2], first[3], _MM_SHUFFLE(2, 0, 2, 0));
  steps[2] = _mm512_shuffle_i32x4(first[0], first[1], _MM_SHUFFLE(3, 1, 3, 1));
  steps[3] = _mm512_shuffle_i32x4(first[2], first[3], _MM_SHUFFLE(3, 1, 3, 1));
  steps[4] = _mm512_shuffle_i32x4(second[0], second[1], _MM_SHUFFLE(2, 0, 2, 0));
  steps[5] = _mm512_shuffle_i32x4(second[2], second[3], _MM_SHUFFLE(2, 0, 2, 0));
  steps[6] = _mm512_shuffle_i32x4(second[0], second[1], _MM_SHUFFLE(3, 1, 3, 1));
  steps[7] = _mm512_shuffle_i32x4(second[2], second[3], _MM_SHUFFLE(3, 1, 3, 1));
}

// floor(dividend / divisor) from an estimate of 1 / divisor good to within
// 2^-11 of the quotient: trunc(dividend x estimate + 2^-10) is the quotient
// or one above it (one above only where the quotient lies within 2^-9 below
// a whole number), and the exact sign of q x divisor - dividend says which.
TAVRIN_AVX512_TARGET inline __m512d settled_quotient(__m512d dividend, __m512d divisor, __m512d estimate) {
  constexpr int kTruncate = _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;
  const __m512d q =
      _mm512_roundscale_pd(_mm512_fmadd_pd(dividend, estimate, _mm512_set1_pd(1.0 / 1024)), kTruncate);
  const __mmask8 over = _mm512_cmp_pd_mask(_mm512_fmsub_pd(q, divisor, dividend), _mm512_setzero_pd(), _CMP_GT_OQ);
  return _mm512_mask_sub_pd(q, over, q, _mm512_set1_pd(1.0));
}

// An estimate of 1 / divisor refined by one Newton step: the relative error
// of the first estimate, below 2^-14, becomes its square and a few roundings.
TAVRIN_AVX512_TARGET inline __m512d refined(__m512d divisor, __m512d estimate, __m512d two) {
  return _mm512_mul_pd(estimate, _mm512_fnmadd_pd(divisor, estimate, two));
}

// The loop's constants, made once.
struct StepConstants {
  __m512i attack_bias, attack_reciprocal, release_reciprocal, ceiling;
  __m256i knee_magnitude;
  __m512d ceiling_d, two, knee_start, knee_base, knee_span, knee_offset, large_quotient;
  __m512i above_30_bits, low_words, ceiling_word, one_word, knee_word;
  __m512i knee_base_word, knee_offset_word, knee_span_word;
  __m512 ceiling_f, two_f, knee_span_f;
};

TAVRIN_AVX512_TARGET inline StepConstants step_constants() {
  return StepConstants{
      .attack_bias = _mm512_set1_epi64(kAttackSteps - 1),
      .attack_reciprocal = _mm512_set1_epi64(static_cast<int64_t>(reciprocal52(kAttackSteps))),
      .release_reciprocal = _mm512_set1_epi64(static_cast<int64_t>(reciprocal52(kReleaseSteps))),
      .ceiling = _mm512_set1_epi64(static_cast<int64_t>(Limiter::kCeiling)),
      .knee_magnitude = _mm256_set1_epi32(24577),
      .ceiling_d = _mm512_set1_pd(static_cast<double>(Limiter::kCeiling)),
      .two = _mm512_set1_pd(2.0),
      .knee_start = _mm512_set1_pd(24577.0),
      .knee_base = _mm512_set1_pd(24576.0),
      .knee_span = _mm512_set1_pd(8191.0),
      .knee_offset = _mm512_set1_pd(16385.0),
      .large_quotient = _mm512_set1_pd(131072.0 - 16),
      .above_30_bits = _mm512_set1_epi64(static_cast<int64_t>(~uint64_t{0} << 30)),
      .low_words = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30),
      .ceiling_word = _mm512_set1_epi32(static_cast<int32_t>(Limiter::kCeiling)),
      .one_word = _mm512_set1_epi32(1),
      .knee_word = _mm512_set1_epi32(24577),
      .knee_base_word = _mm512_set1_epi32(24576),
      .knee_offset_word = _mm512_set1_epi32(16385),
      .knee_span_word = _mm512_set1_epi32(8191),
      .ceiling_f = _mm512_set1_ps(static_cast<float>(Limiter::kCeiling)),
      .two_f = _mm512_set1_ps(2.0f),
      .knee_span_f = _mm512_set1_ps(8191.0f),
  };
}

// One step of eight lanes' envelopes towards |x| x 256 (magnitude). Both
// moves start from e - target, whose sign (both are below 2^40) says which
// is kept.
TAVRIN_AVX512_TARGET inline void follow_step(const StepConstants& k, __m512i& envelope, __m256i magnitude) {
  const __m512i target = _mm512_slli_epi64(_mm512_cvtepu32_epi64(magnitude), 8);
  const __m512i above_target = _mm512_sub_epi64(envelope, target);
  const __m512i attack =
      _mm512_madd52hi_epu64(envelope, _mm512_sub_epi64(k.attack_bias, above_target), k.attack_reciprocal);
  const __m512i release = _mm512_sub_epi64(
      envelope, _mm512_madd52hi_epu64(_mm512_setzero_si512(), above_target, k.release_reciprocal));
  envelope = _mm512_mask_blend_epi64(_mm512_movepi64_mask(above_target), release, attack);
}

// The knee over the lanes in_knee of m (whole magnitudes of 24577 and more
// there).
TAVRIN_AVX512_TARGET inline __m512d bend(const StepConstants& k, __m512d m, __mmask8 in_knee) {
  const __m512d knee_input = _mm512_max_pd(m, k.knee_start);
  const __m512d numerator = _mm512_mul_pd(k.knee_span, _mm512_sub_pd(knee_input, k.knee_base));
  const __m512d denominator = _mm512_sub_pd(knee_input, k.knee_offset);
  // One step: the quotient is below 8192.
  const __m512d knee = settled_quotient(numerator, denominator, refined(denominator, _mm512_rcp14_pd(denominator), k.two));
  return _mm512_mask_blend_pd(in_knee, m, _mm512_add_pd(k.knee_base, knee));
}

// Eight lanes' magnitudes scaled where above the ceiling (envelopes as the
// step left them) and bent by the knee, in doubles. Past the first test
// every lane takes the scaling, kept or not by a mask; the knee only runs
// where a lane needs it. The result is below 32767.
TAVRIN_AVX512_TARGET inline __m256i shape_eight(const StepConstants& k, __m512i envelope, __m256i magnitude) {
  const __mmask8 above = _mm512_cmpgt_epu64_mask(envelope, k.ceiling);
  const __mmask8 loud = _mm256_cmpge_epu32_mask(magnitude, k.knee_magnitude);
  // Below the ceiling and the knee a sample passes as it is.
  if ((above | loud) == 0) return magnitude;

  __m512d m = _mm512_cvtepu32_pd(magnitude);
  // A lane below the ceiling may divide by zero: its quotient is not kept.
  const __m512d divisor = _mm512_cvtepu64_pd(envelope);
  const __m512d dividend = _mm512_mul_pd(m, k.ceiling_d);
  // One step: within 2^-11 of every quotient below 2^17, and within 9 of
  // any other (below 2^31).
  const __m512d estimate = refined(divisor, _mm512_rcp14_pd(divisor), k.two);
  m = _mm512_mask_blend_pd(above, m, settled_quotient(dividend, divisor, estimate));

  const __mmask8 in_knee = _mm512_cmp_pd_mask(m, k.knee_start, _CMP_GE_OQ);
  // Few steps reach the knee.
  if (in_knee == 0) return _mm512_cvttpd_epi32(m);
  // Fewer still scale to 2^17 or more, where the quotient takes a second
  // step (each such lane is at 2^17 - 10 or more after the first).
  const __mmask8 large = above & _mm512_cmp_pd_mask(m, k.large_quotient, _CMP_GE_OQ);
  if (large != 0) {
    m = _mm512_mask_blend_pd(large, m, settled_quotient(dividend, divisor, refined(divisor, estimate, k.two)));
  }
  return _mm512_cvttpd_epi32(bend(k, m, in_knee));
}

// floor(a x factor / divisor) in the lanes `keep` (zero elsewhere), for
// whole a, factor and divisor below 2^32: trunc(y) for a single-precision
// estimate y, (a x factor) x (1 / divisor) with the reciprocal refined once,
// set right by the sign of the remainder a x factor - trunc(y) x divisor
// taken modulo 2^32 and by comparing it with the divisor. Exact where y
// lies within 1 of the quotient and the remainder inside the 32-bit range
// (the callers say why).
TAVRIN_AVX512_TARGET inline __m512i settled_words(const StepConstants& k, __mmask16 keep, __m512i a,
                                                  __m512i factor_word, __m512 factor, __m512i divisor) {
  const __m512 divisor_f = _mm512_cvtepu32_ps(divisor);
  const __m512 dividend = _mm512_mul_ps(_mm512_cvtepu32_ps(a), factor);
  const __m512 reciprocal = _mm512_rcp14_ps(divisor_f);
  const __m512 estimate = _mm512_mul_ps(reciprocal, _mm512_fnmadd_ps(divisor_f, reciprocal, k.two_f));
  __m512i q = _mm512_maskz_cvttps_epu32(keep, _mm512_mul_ps(dividend, estimate));
  const __m512i remainder = _mm512_sub_epi32(_mm512_mullo_epi32(a, factor_word), _mm512_mullo_epi32(q, divisor));
  q = _mm512_mask_sub_epi32(q, _mm512_movepi32_mask(remainder), q, k.one_word);
  return _mm512_mask_add_epi32(q, _mm512_cmpge_epi32_mask(remainder, divisor), q, k.one_word);
}

// Sixteen lanes' magnitudes (two steps: the envelopes of the first eight in
// first, of the others in second) scaled where `above`, in single precision
// with an exact check in 32-bit integers; false (and nothing written) unless
// every envelope is below 2^30. The quotient q = |x| x 6291456 / e is at
// most 48 x 24576 = 1179648 (below 2^20.2) after any step, as the step
// leaves e at |x| x 256 / 48 or more; the estimate y of it, from rounded |x|,
// e and product and a reciprocal refined once (relative error below
// 2^-21.3 in all), lies within 1/2 of q, so trunc(y) is floor(q) or one
// either side. The remainder |x| x 6291456 - trunc(y) x e then lies in
// [-e, 2e), inside the 32-bit range, so its value modulo 2^32 says which.
TAVRIN_AVX512_TARGET inline bool scale_sixteen(const StepConstants& k, __m512i first, __m512i second,
                                               __m512i magnitude, __mmask16 above, __m512i& scaled) {
  if (_mm512_test_epi64_mask(_mm512_or_si512(first, second), k.above_30_bits) != 0) return false;
  const __m512i envelope = _mm512_permutex2var_epi32(first, k.low_words, second);
  // A lane below the ceiling may divide by zero: its quotient is not kept.
  const __m512i q = settled_words(k, above, magnitude, k.ceiling_word, k.ceiling_f, envelope);
  scaled = _mm512_mask_blend_epi32(above, magnitude, q);
  return true;
}

// The knee over the lanes in_knee of sixteen whole magnitudes m (24577 to
// 2^31 there), in single precision checked by an exact remainder in 32-bit
// integers as in scale_sixteen. The quotient q = 8191 (m - 24576) / d, for
// the divisor d = m - 16385, is 8191 - 8191^2 / d, below 8191, and its
// estimate from the rounded numerator and divisor and a reciprocal refined
// once (relative error below 2^-21.3) lies within 2^-8 of it. Where d is
// below 2^30 the remainder lies in [-d, 2d), inside the 32-bit range;
// elsewhere q lies between 8191 - 1/16 and 8191 - 1/32, so the estimate
// truncates to floor(q) and the remainder, in [0, d), asks for no fix.
TAVRIN_AVX512_TARGET inline void bend_sixteen(const StepConstants& k, __mmask16 in_knee, __m512i& m) {
  const __m512i divisor = _mm512_sub_epi32(m, k.knee_offset_word);
  // Lanes outside the knee may divide by zero or less: they are not kept.
  const __m512i q = settled_words(k, in_knee, _mm512_sub_epi32(m, k.knee_base_word), k.knee_span_word,
                                  k.knee_span_f, divisor);
  m = _mm512_mask_add_epi32(m, in_knee, q, k.knee_base_word);
}

// Steps 2m and 2m + 1 of a group into its limited words (word 8 s + k).
TAVRIN_AVX512_TARGET inline void limit_two_steps(const StepConstants& k, __m512i& envelope, __m512i steps,
                                                 int16_t* limited) {
  const __m512i magnitude = _mm512_abs_epi32(steps);  // 2^31 for -2^31, read unsigned
  const __m256i even_magnitude = _mm512_castsi512_si256(magnitude);
  const __m256i odd_magnitude = _mm512_extracti64x4_epi64(magnitude, 1);
  follow_step(k, envelope, even_magnitude);
  const __m512i first = envelope;
  follow_step(k, envelope, odd_magnitude);
  const __mmask16 above =
      _mm512_kunpackb(_mm512_cmpgt_epu64_mask(envelope, k.ceiling), _mm512_cmpgt_epu64_mask(first, k.ceiling));
  const __mmask16 loud = _mm512_cmpge_epu32_mask(magnitude, k.knee_word);
  // Below the ceiling and the knee a sample passes as it is (and fits in 16
  // bits).
  if ((above | loud) == 0) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(limited), _mm512_cvtepi32_epi16(steps));
    return;
  }
  __m512i m = magnitude;
  {
    __m512i scaled;
    if (scale_sixteen(k, first, envelope, magnitude, above, scaled)) {
      m = scaled;
      const __mmask16 in_knee = _mm512_cmpge_epu32_mask(m, k.knee_word);
      // Few steps reach the knee.
      if (in_knee != 0) bend_sixteen(k, in_knee, m);
    } else {
      const __m256i low = shape_eight(k, first, even_magnitude);
      const __m256i high = shape_eight(k, envelope, odd_magnitude);
      m = _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
    }
  }
  // Below 32767 in magnitude (the knee never reaches it), or the sample's
  // own magnitude; the sign is x's (a zero x gives a zero m).
  const __m512i signed_m = _mm512_mask_sub_epi32(m, _mm512_movepi32_mask(steps), _mm512_setzero_si512(), m);
  _mm256_store_si256(reinterpret_cast<__m256i*>(limited), _mm512_cvtepi32_epi16(signed_m));
}

// The rows of one group of eight lanes (those past `lanes` read as zeros),
// less their rows of `less` when kLess, turned into steps.
template <bool kLess>
TAVRIN_AVX512_TARGET inline void load_steps(const int32_t* const* in, const int32_t* const* less, size_t lanes,
                                            size_t at, __m512i (&steps)[8]) {
  __m512i rows[8];
  for (size_t k = 0; k < kVectorLanes; ++k) {
    if (k >= lanes) {
      rows[k] = _mm512_setzero_si512();
    } else if constexpr (kLess) {
      rows[k] = _mm512_sub_epi32(_mm512_loadu_si512(in[k] + at), _mm512_loadu_si512(less[k] + at));
    } else {
      rows[k] = _mm512_loadu_si512(in[k] + at);
    }
  }
  transpose(rows, steps);
}

// A group's 16 limited steps back into its lanes' rows.
TAVRIN_AVX512_TARGET inline void store_rows(const int16_t* limited, int16_t* const* out, size_t lanes, size_t at) {
  const __m512i words[4] = {_mm512_load_si512(limited), _mm512_load_si512(limited + 32),
                            _mm512_load_si512(limited + 64), _mm512_load_si512(limited + 96)};
  for (size_t pair = 0; pair < 4; ++pair) {
    const size_t k = 2 * pair;
    if (k >= lanes) break;
    const __m512i rows_index = _mm512_loadu_si512(kRows[pair].data());
    const __m512i two_rows =
        _mm512_mask_blend_epi16(kLaterSteps, _mm512_permutex2var_epi16(words[0], rows_index, words[1]),
                                _mm512_permutex2var_epi16(words[2], rows_index, words[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[k] + at), _mm512_castsi512_si256(two_rows));
    if (k + 1 < lanes) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[k + 1] + at), _mm512_extracti64x4_epi64(two_rows, 1));
    }
  }
}

// kGroups groups of eight lanes stepped in turn, so that the work of one
// group's steps overlaps the other's.
template <size_t kGroups, bool kLess>
TAVRIN_AVX512_TARGET size_t limit_groups(uint64_t* envelopes, const int32_t* const* in, const int32_t* const* less,
                                         int16_t* const* out, size_t lanes, size_t length) {
  size_t group_lanes[kGroups];
  alignas(64) uint64_t held[kGroups][kVectorLanes] = {};
  __m512i envelope[kGroups];
  for (size_t g = 0; g < kGroups; ++g) {
    group_lanes[g] = std::min(kVectorLanes, lanes - std::min(lanes, g * kVectorLanes));
    for (size_t k = 0; k < group_lanes[g]; ++k) held[g][k] = envelopes[g * kVectorLanes + k];
    envelope[g] = _mm512_load_si512(held[g]);
  }
  const StepConstants constants = step_constants();
  const size_t whole = length / kVectorStretch * kVectorStretch;
  alignas(64) int16_t limited[kGroups][kVectorStretch * kVectorLanes];
  for (size_t at = 0; at < whole; at += kVectorStretch) {
    __m512i steps[kGroups][8];
    for (size_t g = 0; g < kGroups; ++g) {
      load_steps<kLess>(in + g * kVectorLanes, less + (kLess ? g * kVectorLanes : 0), group_lanes[g], at, steps[g]);
    }
#pragma GCC unroll 8
    for (size_t m = 0; m < 8; ++m) {
#pragma GCC unroll 2
      for (size_t g = 0; g < kGroups; ++g) limit_two_steps(constants, envelope[g], steps[g][m], limited[g] + 16 * m);
    }
    for (size_t g = 0; g < kGroups; ++g) store_rows(limited[g], out + g * kVectorLanes, group_lanes[g], at);
  }
  for (size_t g = 0; g < kGroups; ++g) {
    _mm512_store_si512(held[g], envelope[g]);
    for (size_t k = 0; k < group_lanes[g]; ++k) envelopes[g * kVectorLanes + k] = held[g][k];
  }
  return whole;
}

}  // namespace

size_t limit_lanes_avx512(uint64_t* envelopes, const int32_t* const* in, const int32_t* const* less,
                          int16_t* const* out, size_t lanes, size_t length) {
  if (less != nullptr) {
    return lanes > kVectorLanes ? limit_groups<2, true>(envelopes, in, less, out, lanes, length)
                                : limit_groups<1, true>(envelopes, in, less, out, lanes, length);
  }
  return lanes > kVectorLanes ? limit_groups<2, false>(envelopes, in, less, out, lanes, length)
                              : limit_groups<1, false>(envelopes, in, less, out, lanes, length);
}

}  // namespace tavrin::media::nway
