// The SHA-1 step over the x86 SHA extensions that the block functions built
// for those instructions share. Included only by files whose functions are
// compiled for them and run only once the CPU has reported them.
#pragma once

#include <immintrin.h>

#define TAVRIN_SHA_TARGET __attribute__((target("sha,ssse3,sse4.1")))

namespace tavrin::crypto::detail {

// Four SHA-1 rounds of round group `group` (0-19); the round function must
// be an immediate operand.
TAVRIN_SHA_TARGET inline __m128i sha1_four_rounds(__m128i abcd, __m128i e, int group) {
  switch (group / 5) {
    case 0:
      return _mm_sha1rnds4_epu32(abcd, e, 0);
    case 1:
      return _mm_sha1rnds4_epu32(abcd, e, 1);
    case 2:
      return _mm_sha1rnds4_epu32(abcd, e, 2);
    default:
      return _mm_sha1rnds4_epu32(abcd, e, 3);
  }
}

}  // namespace tavrin::crypto::detail
