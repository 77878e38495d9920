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

// Blocks of 16 between two moves of the 16-bit counts to 64 bits.
constexpr size_t kCountRun = 32767;

}  // namespace

TAVRIN_AVX2_TARGET size_t measure_blocks_avx2(const int16_t* samples, size_t n, BlockMeasure& measure) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i energy = zero;
  __m256i counts = zero;
  size_t run = 0;
  // Each block takes the squares of samples i..i+15 and the pairs (k, k + 1)
  // for k = i..i+15, so it needs sample i + 16 as well.
  size_t i = 0;
  for (; i + 17 <= n; i += 16) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i + 1));
    const __m256i squares = _mm256_madd_epi16(x, x);
    energy = _mm256_add_epi64(energy, _mm256_unpacklo_epi32(squares, zero));
    energy = _mm256_add_epi64(energy, _mm256_unpackhi_epi32(squares, zero));
    const __m256i product_sign = _mm256_sign_epi16(_mm256_sign_epi16(ones, x), next);
    counts = _mm256_sub_epi16(counts, _mm256_cmpgt_epi16(zero, product_sign));
    if (++run == kCountRun) {
      measure.crossings += sum_counts16(counts);
      counts = zero;
      run = 0;
    }
  }
  measure.crossings += sum_counts16(counts);
  measure.energy_sum += sum_lanes64(energy);
  return i;
}

}  // namespace tavrin::media::detail

#endif
