// The resampler's filter loop over SSE4.1 and AVX2 integer multiply-add. Only
// these functions are compiled for those instructions; they run only after
// resample_path.cpp has seen the CPU report them.
//
// Exactness: pmaddwd adds each pair of 16-bit products in 32 bits, and the
// loops go on adding those pair sums in 32-bit lanes. After folding, lane i of
// an output's sum holds the taps k with k mod 8 in {2i, 2i + 1}, so no partial
// sum of a lane can exceed 32768 times the sum of that class's absolute
// coefficients. The loops run only on tables where, in every phase, the taps
// with k mod 8 in 0..3 and those with k mod 8 in 4..7 each sum to at most
// 65535 in absolute value (about 37000 for the real tables): then the two
// halves A and B of an output's sum are exact in 32 bits. Their total may not
// be, so it is rounded from the halves (round_halves); the result equals the
// portable loop's, which sums in 64 bits.
#include <immintrin.h>

#include "media/resample_kernels.hpp"

#define TAVRIN_SSE41_TARGET __attribute__((target("sse4.1")))
#define TAVRIN_AVX2_TARGET __attribute__((target("avx2")))

namespace tavrin::media::detail {
namespace {

// round_q15(A + B) for four outputs whose halves A and B are exact 32-bit
// values, without forming A + B. With s = A + B = 2a + p + 2b + q (a = A >> 1,
// p = A & 1, likewise b and q) and R = 16383 + (s >= 0):
//   (s + R) >> 15 = (a + b + ((p + q + R) >> 1)) >> 14,
//   s >= 0 exactly when a + b + ((p + q) >> 1) >= 0,
// and no step leaves 32 bits. packs_epi32 then saturates to 16 bits.
TAVRIN_SSE41_TARGET inline __m128i round_halves(__m128i halves_a, __m128i halves_b) {
  const __m128i one = _mm_set1_epi32(1);
  const __m128i a_plus_b = _mm_add_epi32(_mm_srai_epi32(halves_a, 1), _mm_srai_epi32(halves_b, 1));
  const __m128i odd = _mm_add_epi32(_mm_and_si128(halves_a, one), _mm_and_si128(halves_b, one));
  const __m128i half_sum = _mm_add_epi32(a_plus_b, _mm_srli_epi32(odd, 1));
  const __m128i not_negative = _mm_add_epi32(one, _mm_srai_epi32(half_sum, 31));
  const __m128i bias = _mm_add_epi32(_mm_add_epi32(odd, not_negative), _mm_set1_epi32(16383));
  return _mm_srai_epi32(_mm_add_epi32(a_plus_b, _mm_srai_epi32(bias, 1)), 14);
}

// Four outputs from their folded lane sums: lanes 0 + 1 are A, lanes 2 + 3 B.
TAVRIN_SSE41_TARGET inline void finish_four(__m128i s0, __m128i s1, __m128i s2, __m128i s3, int16_t* out) {
  const __m128i first = _mm_shuffle_epi32(_mm_hadd_epi32(s0, s1), 0xd8);   // A0 A1 B0 B1
  const __m128i second = _mm_shuffle_epi32(_mm_hadd_epi32(s2, s3), 0xd8);  // A2 A3 B2 B3
  const __m128i rounded = round_halves(_mm_unpacklo_epi64(first, second), _mm_unpackhi_epi64(first, second));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(rounded, rounded));
}

// One output from its folded lane sums, widened to 64 bits.
TAVRIN_SSE41_TARGET inline int16_t finish_one(__m128i lanes) {
  const __m128i pair = _mm_add_epi64(_mm_cvtepi32_epi64(lanes), _mm_cvtepi32_epi64(_mm_srli_si128(lanes, 8)));
  return round_q15(_mm_cvtsi128_si64(pair) + _mm_extract_epi64(pair, 1));
}

// The cursors of the next four outputs, the first being `cursor`; false when
// the fourth window would pass the filled history.
inline bool four_windows(const FilterShape& shape, size_t filled, FilterCursor cursor, FilterCursor (&next)[4]) {
  for (FilterCursor& c : next) {
    c = cursor;
    advance(shape, cursor);
  }
  return next[3].position + shape.taps <= filled;
}

TAVRIN_SSE41_TARGET inline __m128i product_sse41(const int16_t* c, const int16_t* x, size_t k) {
  return _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + k)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + k)));
}

TAVRIN_SSE41_TARGET inline __m128i lanes_sse41(const int16_t* c, const int16_t* x, size_t stride) {
  __m128i low = _mm_setzero_si128();
  __m128i high = _mm_setzero_si128();
  for (size_t k = 0; k < stride; k += 16) {
    low = _mm_add_epi32(low, product_sse41(c, x, k));
    high = _mm_add_epi32(high, product_sse41(c, x, k + 8));
  }
  return _mm_add_epi32(low, high);
}

TAVRIN_AVX2_TARGET inline __m256i product_avx2(const int16_t* c, const int16_t* x, size_t k) {
  return _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + k)),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + k)));
}

TAVRIN_AVX2_TARGET inline __m128i fold(__m256i sum) {
  return _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
}

TAVRIN_AVX2_TARGET inline __m128i lanes_avx2(const int16_t* c, const int16_t* x, size_t stride) {
  __m256i sum = _mm256_setzero_si256();
  for (size_t k = 0; k < stride; k += 16) sum = _mm256_add_epi32(sum, product_avx2(c, x, k));
  return fold(sum);
}

const int16_t* coefficients(const FilterShape& shape, const FilterCursor& cursor) {
  return shape.table + size_t{cursor.phase} * shape.stride;
}

// The SSE4.1 loop; a non-zero kStride fixes the stride at compile time.
template <size_t kStride>
TAVRIN_SSE41_TARGET inline size_t sse41_loop(const FilterShape& shape, const int16_t* history, size_t filled,
                                             int16_t* out, size_t room, FilterCursor& cursor) {
  const size_t stride = kStride != 0 ? kStride : shape.stride;
  size_t written = 0;
  FilterCursor next[4];
  while (written + 4 <= room && four_windows(shape, filled, cursor, next)) {
    __m128i lanes[4];
    for (int i = 0; i < 4; ++i) {
      lanes[i] = lanes_sse41(coefficients(shape, next[i]), history + next[i].position, stride);
    }
    finish_four(lanes[0], lanes[1], lanes[2], lanes[3], out + written);
    written += 4;
    cursor = next[3];
    advance(shape, cursor);
  }
  while (cursor.position + shape.taps <= filled && written < room) {
    out[written++] = finish_one(lanes_sse41(coefficients(shape, cursor), history + cursor.position, stride));
    advance(shape, cursor);
  }
  return written;
}

}  // namespace

// The entry points work on local copies of the shape and the cursor: the
// vector stores to the output may alias anything, and would otherwise force
// both back to memory at every store.
TAVRIN_SSE41_TARGET size_t filter_sse41(const FilterShape& shape_given, const int16_t* history, size_t filled,
                                        int16_t* out, size_t room, FilterCursor& cursor_given) {
  const FilterShape shape = shape_given;
  FilterCursor cursor = cursor_given;
  const size_t written = shape.stride == 64 ? sse41_loop<64>(shape, history, filled, out, room, cursor)
                                            : sse41_loop<0>(shape, history, filled, out, room, cursor);
  cursor_given = cursor;
  return written;
}

namespace {

// The AVX2 loop; a non-zero kStride fixes the stride at compile time (64, the
// taps of every up-sampling filter) so the tap loop unrolls fully, and
// kOnePhase (integer down-sampling) lets four outputs share each load of the
// coefficients.
template <size_t kStride, bool kOnePhase>
TAVRIN_AVX2_TARGET inline size_t avx2_loop(const FilterShape& shape, const int16_t* history, size_t filled,
                                           int16_t* out, size_t room, FilterCursor& cursor) {
  const size_t stride = kStride != 0 ? kStride : shape.stride;
  size_t written = 0;
  FilterCursor next[4];
  while (written + 4 <= room && four_windows(shape, filled, cursor, next)) {
    const int16_t* c0 = coefficients(shape, next[0]);
    const int16_t* c1 = kOnePhase ? c0 : coefficients(shape, next[1]);
    const int16_t* c2 = kOnePhase ? c0 : coefficients(shape, next[2]);
    const int16_t* c3 = kOnePhase ? c0 : coefficients(shape, next[3]);
    const int16_t* x0 = history + next[0].position;
    const int16_t* x1 = history + next[1].position;
    const int16_t* x2 = history + next[2].position;
    const int16_t* x3 = history + next[3].position;
    __m256i s0 = _mm256_setzero_si256();
    __m256i s1 = _mm256_setzero_si256();
    __m256i s2 = _mm256_setzero_si256();
    __m256i s3 = _mm256_setzero_si256();
    for (size_t k = 0; k < stride; k += 16) {
      s0 = _mm256_add_epi32(s0, product_avx2(c0, x0, k));
      s1 = _mm256_add_epi32(s1, product_avx2(c1, x1, k));
      s2 = _mm256_add_epi32(s2, product_avx2(c2, x2, k));
      s3 = _mm256_add_epi32(s3, product_avx2(c3, x3, k));
    }
    finish_four(fold(s0), fold(s1), fold(s2), fold(s3), out + written);
    written += 4;
    cursor = next[3];
    advance(shape, cursor);
  }
  while (cursor.position + shape.taps <= filled && written < room) {
    out[written++] = finish_one(lanes_avx2(coefficients(shape, cursor), history + cursor.position, stride));
    advance(shape, cursor);
  }
  return written;
}

// The sum of one 64-tap window, held in four registers, with one phase.
TAVRIN_AVX2_TARGET inline __m128i window_sum(const __m256i (&x)[4], const int16_t* c) {
  const __m256i low = _mm256_add_epi32(_mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c)), x[0]),
                                       _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 16)), x[1]));
  const __m256i high =
      _mm256_add_epi32(_mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 32)), x[2]),
                       _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 48)), x[3]));
  return fold(_mm256_add_epi32(low, high));
}

TAVRIN_AVX2_TARGET inline void load_window(const int16_t* x, __m256i (&window)[4]) {
  for (int i = 0; i < 4; ++i) window[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 16 * i));
}

// Up-sampling by a whole factor kPhases known at compile time (2, 3 and 6 are
// the factors between the codec rates): the positions are taken in groups
// whose outputs fill whole groups of four, so nothing waits between groups.
template <uint32_t kPhases>
TAVRIN_AVX2_TARGET inline size_t avx2_fixed_factor_up(const FilterShape& shape, const int16_t* history,
                                                      size_t filled, int16_t* out, size_t room,
                                                      FilterCursor& cursor) {
  constexpr size_t kTaps = 64;
  constexpr size_t kPositions = kPhases % 4 == 0 ? 1 : kPhases % 2 == 0 ? 2 : 4;
  constexpr size_t kOutputs = kPositions * kPhases;
  size_t written = 0;
  const auto one_output = [&] {
    out[written++] = finish_one(lanes_avx2(coefficients(shape, cursor), history + cursor.position, kTaps));
    advance(shape, cursor);
  };
  while (cursor.phase != 0 && cursor.position + kTaps <= filled && written < room) one_output();
  while (cursor.position + kPositions - 1 + kTaps <= filled && written + kOutputs <= room) {
    __m128i sums[kOutputs];
#pragma GCC unroll 4
    for (size_t p = 0; p < kPositions; ++p) {
      __m256i window[4];
      load_window(history + cursor.position + p, window);
#pragma GCC unroll 8
      for (size_t j = 0; j < kPhases; ++j) sums[p * kPhases + j] = window_sum(window, shape.table + j * kTaps);
    }
#pragma GCC unroll 8
    for (size_t i = 0; i < kOutputs; i += 4) finish_four(sums[i], sums[i + 1], sums[i + 2], sums[i + 3], out + written + i);
    written += kOutputs;
    cursor.position += kPositions;
  }
  while (cursor.position + kTaps <= filled && written < room) one_output();
  return written;
}

// Up-sampling by a whole factor (step 1, 64 taps): every read position feeds
// one output per phase in turn, so its window is loaded once for all of them.
TAVRIN_AVX2_TARGET inline size_t avx2_whole_factor_up(const FilterShape& shape, const int16_t* history,
                                                      size_t filled, int16_t* out, size_t room,
                                                      FilterCursor& cursor) {
  constexpr size_t kTaps = 64;
  size_t written = 0;
  const auto one_output = [&] {
    out[written++] = finish_one(lanes_avx2(coefficients(shape, cursor), history + cursor.position, kTaps));
    advance(shape, cursor);
  };
  while (cursor.phase != 0 && cursor.position + kTaps <= filled && written < room) one_output();

  __m128i pending[4];
  size_t held = 0;
  while (cursor.position + kTaps <= filled && written + held + shape.phases <= room) {
    __m256i window[4];
    load_window(history + cursor.position, window);
    const int16_t* c = shape.table;
    for (uint32_t phase = 0; phase < shape.phases; ++phase, c += kTaps) {
      pending[held++] = window_sum(window, c);
      if (held == 4) {
        finish_four(pending[0], pending[1], pending[2], pending[3], out + written);
        written += 4;
        held = 0;
      }
    }
    ++cursor.position;
  }
  for (size_t i = 0; i < held; ++i) out[written++] = finish_one(pending[i]);
  while (cursor.position + kTaps <= filled && written < room) one_output();
  return written;
}

}  // namespace

TAVRIN_AVX2_TARGET size_t filter_avx2(const FilterShape& shape_given, const int16_t* history, size_t filled,
                                      int16_t* out, size_t room, FilterCursor& cursor_given) {
  const FilterShape shape = shape_given;
  FilterCursor cursor = cursor_given;
  size_t written = 0;
  const bool by_whole_factor = whole_factor_up(shape);
  if (by_whole_factor && shape.phases == 2) {
    written = avx2_fixed_factor_up<2>(shape, history, filled, out, room, cursor);
  } else if (by_whole_factor && shape.phases == 3) {
    written = avx2_fixed_factor_up<3>(shape, history, filled, out, room, cursor);
  } else if (by_whole_factor && shape.phases == 6) {
    written = avx2_fixed_factor_up<6>(shape, history, filled, out, room, cursor);
  } else if (by_whole_factor) {
    written = avx2_whole_factor_up(shape, history, filled, out, room, cursor);
  } else if (shape.stride == 64) {
    written = avx2_loop<64, false>(shape, history, filled, out, room, cursor);
  } else if (shape.phases == 1) {
    written = avx2_loop<0, true>(shape, history, filled, out, room, cursor);
  } else {
    written = avx2_loop<0, false>(shape, history, filled, out, room, cursor);
  }
  cursor_given = cursor;
  return written;
}

}  // namespace tavrin::media::detail
