// SHA-1 and SHA-256 block functions over the x86 SHA extensions. Only these
// functions are compiled for the SHA, SSSE3 and SSE4.1 instructions; they run
// only after sha_path.cpp has seen the CPU report them.
#include <immintrin.h>

#include "crypto/sha1_extension_rounds.hpp"
#include "crypto/sha256_constants.hpp"
#include "crypto/sha_blocks.hpp"

namespace tavrin::crypto::detail {

TAVRIN_SHA_TARGET void sha1_blocks_extensions(uint32_t* state, const uint8_t* blocks, size_t count) {
  const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1b);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);

  for (; count != 0; --count, blocks += 64) {
    const __m128i abcd_saved = abcd;
    const __m128i e_saved = e0;
    __m128i w[4];
    for (int i = 0; i < 4; ++i) {
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byte_swap);
    }
    // e_in: the E operand of this group; previous: ABCD before the previous group.
    __m128i previous = abcd;
    __m128i e_in = _mm_add_epi32(e0, w[0]);
#pragma GCC unroll 20
    for (int group = 0; group < 20; ++group) {
      if (group != 0) e_in = _mm_sha1nexte_epu32(previous, w[group & 3]);
      previous = abcd;
      abcd = sha1_four_rounds(abcd, e_in, group);
      // Message schedule: words of group g + 1 finished, g + 2 mixed, g + 3 started.
      if (group >= 3 && group <= 18) w[(group + 1) & 3] = _mm_sha1msg2_epu32(w[(group + 1) & 3], w[group & 3]);
      if (group >= 2 && group <= 17) w[(group + 2) & 3] = _mm_xor_si128(w[(group + 2) & 3], w[group & 3]);
      if (group >= 1 && group <= 16) w[(group + 3) & 3] = _mm_sha1msg1_epu32(w[(group + 3) & 3], w[group & 3]);
    }
    e0 = _mm_sha1nexte_epu32(previous, e_saved);
    abcd = _mm_add_epi32(abcd, abcd_saved);
  }

  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1b));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

TAVRIN_SHA_TARGET void sha256_blocks_extensions(uint32_t* state, const uint8_t* blocks, size_t count) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // The instructions keep the state as ABEF and CDGH.
  __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xb1);
  __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1b);
  __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xf0);

  for (; count != 0; --count, blocks += 64) {
    const __m128i abef_saved = abef;
    const __m128i cdgh_saved = cdgh;
    __m128i w[4];
    for (int i = 0; i < 4; ++i) {
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byte_swap);
    }
#pragma GCC unroll 16
    for (int group = 0; group < 16; ++group) {
      __m128i message = _mm_add_epi32(
          w[group & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * group)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
      // Message schedule: words of group g + 1 finished, g + 3 started.
      if (group >= 3 && group <= 14) {
        const int next = (group + 1) & 3;
        w[next] = _mm_add_epi32(w[next], _mm_alignr_epi8(w[group & 3], w[(group + 3) & 3], 4));
        w[next] = _mm_sha256msg2_epu32(w[next], w[group & 3]);
      }
      message = _mm_shuffle_epi32(message, 0x0e);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
      if (group >= 1 && group <= 12) w[(group + 3) & 3] = _mm_sha256msg1_epu32(w[(group + 3) & 3], w[group & 3]);
    }
    abef = _mm_add_epi32(abef, abef_saved);
    cdgh = _mm_add_epi32(cdgh, cdgh_saved);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xf0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace tavrin::crypto::detail
