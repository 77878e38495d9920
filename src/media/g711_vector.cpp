// G.711 over AVX2, 16 samples at a time. Only these functions are compiled
// for AVX2; they run only after g711.cpp has seen the CPU report it.
//
// Decoding splits each code word into its two halves and looks both up with
// vpshufb in 16-entry tables; the sample is then A[low] * P[high] + B[high],
// negated for the negative half of the code space:
//   mu-law: A = 8 * (15 - low) + 132, P = 2^(7 - segment), B = -132, where
//           segment = 7 - (high & 7): ((step << 3) + 132) << segment - 132;
//   A-law:  with t = code ^ 0x55, step = t & 15, segment = (t >> 4) & 7:
//           A = 16 * step + 8, and for segment 0 P = 1 and B = 0, else
//           P = 2^(segment - 1) and B = 256 * P, since
//           ((step << 4) + 264) << (segment - 1) = (16 step + 8) P + 256 P.
// Every product and sum fits 16 bits (at most 252 * 128 and 248 * 64 + 16384).
//
// Encoding keeps the scalar rules of g711.cpp in 16-bit lanes: the magnitude
// comes from the sample and its sign mask s by x ^ s (|x| - 1 for a negative
// x) and a saturating add, and the segment with its step from the exponent and
// mantissa of the magnitude converted to float, as the scalar encoders do.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "media/g711_path.hpp"

#define TAVRIN_AVX2_TARGET __attribute__((target("avx2")))

namespace tavrin::media::detail {
namespace {

// A 16-entry table for vpshufb.
TAVRIN_AVX2_TARGET inline __m128i table(const uint8_t (&bytes)[16]) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

// 16 samples from 16 code words: the tables give A, P and the high byte of B
// by half code word; with constant_b set, B is b_constant for every one.
TAVRIN_AVX2_TARGET inline void decode_block(const uint8_t* codes, int16_t* out, __m128i a_table, __m128i p_table,
                                            __m128i b_table, bool constant_b, __m256i b_constant) {
  const __m128i low_nibbles = _mm_set1_epi8(0x0F);
  const __m128i code = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes));
  const __m128i low = _mm_and_si128(code, low_nibbles);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(code, 4), low_nibbles);
  const __m256i a = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(a_table, low));
  const __m256i p = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(p_table, high));
  __m256i b = b_constant;
  if (!constant_b) b = _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_shuffle_epi8(b_table, high)), 8);
  const __m256i value = _mm256_add_epi16(_mm256_mullo_epi16(a, p), b);
  // All ones for a code word below 0x80, the negative half.
  const __m256i negative = _mm256_cvtepi8_epi16(_mm_cmpgt_epi8(code, _mm_set1_epi8(-1)));
  const __m256i sample = _mm256_sub_epi16(_mm256_xor_si256(value, negative), negative);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), sample);
}

// A[low] = 8 * (15 - low) + 132; P[high] = 2^(7 - (high & 7)).
constexpr uint8_t kMulawA[16] = {252, 244, 236, 228, 220, 212, 204, 196, 188, 180, 172, 164, 156, 148, 140, 132};
constexpr uint8_t kMulawP[16] = {128, 64, 32, 16, 8, 4, 2, 1, 128, 64, 32, 16, 8, 4, 2, 1};
// A[low] = 16 * (low ^ 5) + 8; with segment = (high & 7) ^ 5, P[high] is 1
// for segment 0, else 2^(segment - 1), and B's high byte 0 for segment 0,
// else P.
constexpr uint8_t kAlawA[16] = {88, 72, 120, 104, 24, 8, 56, 40, 216, 200, 248, 232, 152, 136, 184, 168};
constexpr uint8_t kAlawP[16] = {16, 8, 64, 32, 1, 1, 4, 2, 16, 8, 64, 32, 1, 1, 4, 2};
constexpr uint8_t kAlawB[16] = {16, 8, 64, 32, 1, 0, 4, 2, 16, 8, 64, 32, 1, 0, 4, 2};

// For 128 <= v < 32768 in each 16-bit lane: the segment in bits 4-6 and the
// four bits below the highest set bit in bits 0-3 (see segment_and_step in
// g711.cpp), as 16-bit lanes in the order of v's.
TAVRIN_AVX2_TARGET inline __m256i segment_and_step(__m256i v) {
  const __m256i first = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(v));
  const __m256i second = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(v, 1));
  const __m256i first_bits = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(first)), 19);
  const __m256i second_bits = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(second)), 19);
  // packus works within each 128-bit lane: put the quarters back in order.
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(first_bits, second_bits), 0xD8);
  return _mm256_sub_epi16(packed, _mm256_set1_epi16(134 << 4));
}

// Stores the low bytes of 16 lanes, in order.
TAVRIN_AVX2_TARGET inline void store_codes(__m256i codes, uint8_t* out) {
  const __m256i packed = _mm256_packus_epi16(codes, codes);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0xD8)));
}

}  // namespace

TAVRIN_AVX2_TARGET size_t mulaw_decode_avx2(const uint8_t* codes, int16_t* out, size_t n) {
  const size_t whole = n & ~size_t{15};
  const __m128i a = table(kMulawA);
  const __m128i p = table(kMulawP);
  const __m256i b = _mm256_set1_epi16(-132);
  for (size_t i = 0; i < whole; i += 16) decode_block(codes + i, out + i, a, p, a, true, b);
  return whole;
}

TAVRIN_AVX2_TARGET size_t alaw_decode_avx2(const uint8_t* codes, int16_t* out, size_t n) {
  const size_t whole = n & ~size_t{15};
  const __m128i a = table(kAlawA);
  const __m128i p = table(kAlawP);
  const __m128i b = table(kAlawB);
  for (size_t i = 0; i < whole; i += 16) decode_block(codes + i, out + i, a, p, b, false, _mm256_setzero_si256());
  return whole;
}

TAVRIN_AVX2_TARGET size_t mulaw_encode_avx2(const int16_t* samples, uint8_t* out, size_t n) {
  const size_t whole = n & ~size_t{15};
  for (size_t i = 0; i < whole; i += 16) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i));
    const __m256i sign = _mm256_srai_epi16(x, 15);
    // min(|x|, 32635) + 132 = min(|x| + 132, 32767), with |x| = (x ^ s) - s.
    const __m256i biased = _mm256_adds_epi16(_mm256_xor_si256(x, sign), _mm256_sub_epi16(_mm256_set1_epi16(132), sign));
    // ~(sign bit | segment and step) in the low byte.
    const __m256i flip = _mm256_xor_si256(_mm256_and_si256(sign, _mm256_set1_epi16(0x80)), _mm256_set1_epi16(0xFF));
    store_codes(_mm256_xor_si256(segment_and_step(biased), flip), out + i);
  }
  return whole;
}

TAVRIN_AVX2_TARGET size_t alaw_encode_avx2(const int16_t* samples, uint8_t* out, size_t n) {
  const size_t whole = n & ~size_t{15};
  for (size_t i = 0; i < whole; i += 16) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i));
    const __m256i sign = _mm256_srai_epi16(x, 15);
    // min(|x|, 32767), with |x| = (x ^ s) - s saturating.
    const __m256i magnitude = _mm256_subs_epi16(_mm256_xor_si256(x, sign), sign);
    const __m256i low = _mm256_min_epi16(segment_and_step(_mm256_max_epi16(magnitude, _mm256_set1_epi16(256))),
                                         _mm256_srli_epi16(magnitude, 4));
    // (sign bit for x >= 0 | low) ^ 0x55: 0xD5 or 0x55 over low's seven bits.
    const __m256i flip = _mm256_xor_si256(_mm256_and_si256(sign, _mm256_set1_epi16(0x80)), _mm256_set1_epi16(0xD5));
    store_codes(_mm256_xor_si256(low, flip), out + i);
  }
  return whole;
}

}  // namespace tavrin::media::detail

#endif
