// The speech detector's block measure over AVX2, 16 samples at a time. Only
// this function is compiled for AVX2; it runs only after speech_detector.cpp
// has seen the CPU report it.
//
// Energy: vpmaddwd adds each pair of squares in a 32-bit lane. A pair is at
// most 2 * 32768^2 = 2^31, which fits the lane read as unsigned, so each lane
// is widened as unsigned before it is added into 64-bit sums.
// Crossings: sign(a) * sign(b) of neighbours, from two vpsignw (exact even for
// -32768, unlike the product of a sample with the other's sign), is -1 exactly
// for a crossing. Counts gather in 16-bit lanes, moved to 64 bits before they
// could reach 2^15.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "media/speech_detector_path.hpp"

#define TAVRIN_AVX2_TARGET __attribute__((target("avx2")))

namespace tavrin::media::detail {
namespace {

TAVRIN_AVX2_TARGET inline __m256i load(const int16_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// All ones in the 16-bit lanes from `first` (0 to 16) on.
TAVRIN_AVX2_TARGET inline __m256i lanes_from(size_t first) {
  const __m256i lane = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm256_cmpgt_epi16(lane, _mm256_set1_epi16(static_cast<int16_t>(static_cast<int>(first) - 1)));
}

// Adds the squares of the 16 samples, by pairs widened to 64 bits.
TAVRIN_AVX2_TARGET inline __m256i add_squares(__m256i energy, __m256i x) {
  const __m256i squares = _mm256_madd_epi16(x, x);
  const __m256i zero = _mm256_setzero_si256();
  energy = _mm256_add_epi64(energy, _mm256_unpacklo_epi32(squares, zero));
  return _mm256_add_epi64(energy, _mm256_unpackhi_epi32(squares, zero));
}

// All ones in lane k where samples at[k - 1] and at[k] cross zero.
TAVRIN_AVX2_TARGET inline __m256i crossings_at(const int16_t* at) {
  const __m256i product_sign = _mm256_sign_epi16(_mm256_sign_epi16(_mm256_set1_epi16(1), load(at - 1)), load(at));
  return _mm256_cmpgt_epi16(_mm256_setzero_si256(), product_sign);
}

TAVRIN_AVX2_TARGET inline uint64_t sum_lanes64(__m256i lanes) {
  const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(half)) + static_cast<uint64_t>(_mm_extract_epi64(half, 1));
}

// The 16 lanes' counts (each below 2^15), summed.
TAVRIN_AVX2_TARGET inline uint64_t sum_counts16(__m256i counts) {
  const __m256i pairs = _mm256_madd_epi16(counts, _mm256_set1_epi16(1));
  return sum_lanes64(_mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(pairs)),
                                      _mm256_cvtepu32_epi64(_mm256_extracti128_si256(pairs, 1))));
}

// Blocks of 16 between two moves of the 16-bit counts to 64 bits (the last
// block may add one more before the final move).
constexpr size_t kCountRun = 32766;

}  // namespace

TAVRIN_AVX2_TARGET BlockMeasure measure_block_avx2(const int16_t* samples, size_t n) {
  // Squares of samples i..i+15 per block; a block ending at n, overlapping
  // the last whole one, takes the rest with the samples counted already
  // masked to zero.
  __m256i energy = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) energy = add_squares(energy, load(samples + i));
  if (i < n) energy = add_squares(energy, _mm256_and_si256(load(samples + n - 16), lanes_from(i - (n - 16))));

  // The pairs (k - 1, k) for k = j..j+15 per block, from k = 1; again a last
  // block ending at n counts the pairs not counted yet.
  BlockMeasure measure;
  __m256i counts = _mm256_setzero_si256();
  size_t run = 0;
  size_t j = 1;
  for (; j + 16 <= n; j += 16) {
    counts = _mm256_sub_epi16(counts, crossings_at(samples + j));
    if (++run == kCountRun) {
      measure.crossings += sum_counts16(counts);
      counts = _mm256_setzero_si256();
      run = 0;
    }
  }
  if (j < n) {
    counts = _mm256_sub_epi16(counts, _mm256_and_si256(crossings_at(samples + n - 16), lanes_from(j - (n - 16))));
  }
  measure.crossings += sum_counts16(counts);
  measure.energy_sum = sum_lanes64(energy);
  return measure;
}

}  // namespace tavrin::media::detail

#endif
