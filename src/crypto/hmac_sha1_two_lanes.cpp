// Two SHA-1 block compressions interleaved over the x86 SHA extensions, and
// the choice of form by the current SHA path. Only the interleaved function
// is compiled for the SHA, SSSE3 and SSE4.1 instructions; it runs only when
// the SHA path in force is the extensions one, which sha_path.cpp allows
// only after seeing the CPU report them.
#include "crypto/hmac_sha1_two_lanes.hpp"

#include <immintrin.h>

#include "crypto/sha1_extension_rounds.hpp"
#include "crypto/sha_blocks.hpp"
#include "crypto/sha_path.hpp"

namespace tavrin::crypto::detail {
namespace {

constexpr int kLanes = 2;

}  // namespace

// Each lane runs the same steps as the one-block form: ABCD in one register,
// E in the top word of another, the message schedule in four registers. The
// steps of a group are written for both lanes in turn, so that each
// four-round instruction has the other lane's to overlap with.
TAVRIN_SHA_TARGET void sha1_two_blocks_extensions(uint32_t* first, const uint8_t* first_block, uint32_t* second,
                                                  const uint8_t* second_block) {
  const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  uint32_t* const states[kLanes] = {first, second};
  const uint8_t* const blocks[kLanes] = {first_block, second_block};
  __m128i abcd[kLanes], e_saved[kLanes], abcd_saved[kLanes], previous[kLanes], e_in[kLanes], w[kLanes][4];
#pragma GCC unroll 2
  for (int lane = 0; lane < kLanes; ++lane) {
    abcd[lane] = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(states[lane])), 0x1b);
    e_saved[lane] = _mm_set_epi32(static_cast<int>(states[lane][4]), 0, 0, 0);
    abcd_saved[lane] = abcd[lane];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      w[lane][i] =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[lane] + 16 * i)), byte_swap);
    }
    previous[lane] = abcd[lane];
    e_in[lane] = _mm_add_epi32(e_saved[lane], w[lane][0]);
  }
#pragma GCC unroll 20
  for (int group = 0; group < 20; ++group) {
#pragma GCC unroll 2
    for (int lane = 0; lane < kLanes; ++lane) {
      __m128i* const schedule = w[lane];
      if (group != 0) e_in[lane] = _mm_sha1nexte_epu32(previous[lane], schedule[group & 3]);
      previous[lane] = abcd[lane];
      abcd[lane] = sha1_four_rounds(abcd[lane], e_in[lane], group);
      // Message schedule: words of group g + 1 finished, g + 2 mixed, g + 3 started.
      if (group >= 3 && group <= 18) {
        schedule[(group + 1) & 3] = _mm_sha1msg2_epu32(schedule[(group + 1) & 3], schedule[group & 3]);
      }
      if (group >= 2 && group <= 17) schedule[(group + 2) & 3] = _mm_xor_si128(schedule[(group + 2) & 3], schedule[group & 3]);
      if (group >= 1 && group <= 16) schedule[(group + 3) & 3] = _mm_sha1msg1_epu32(schedule[(group + 3) & 3], schedule[group & 3]);
    }
  }
#pragma GCC unroll 2
  for (int lane = 0; lane < kLanes; ++lane) {
    const __m128i e = _mm_sha1nexte_epu32(previous[lane], e_saved[lane]);
    abcd[lane] = _mm_add_epi32(abcd[lane], abcd_saved[lane]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(states[lane]), _mm_shuffle_epi32(abcd[lane], 0x1b));
    states[lane][4] = static_cast<uint32_t>(_mm_extract_epi32(e, 3));
  }
}

void sha1_two_blocks(uint32_t* first, const uint8_t* first_block, uint32_t* second, const uint8_t* second_block) {
  if (sha_path() == ShaPath::Extensions) {
    sha1_two_blocks_extensions(first, first_block, second, second_block);
    return;
  }
  const BlockFunction blocks = sha1_blocks();
  blocks(first, first_block, 1);
  blocks(second, second_block, 1);
}

}  // namespace tavrin::crypto::detail
