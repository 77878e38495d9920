// SHA-1 and SHA-256 block functions for CPUs without the SHA extensions, with
// the message schedule of two blocks at once on 256-bit vector registers (one
// block in each 128-bit lane). SHA-256 runs in sha256_vector_rounds.S, its
// rounds and schedule ordered by hand. SHA-1 is here: its schedule, added to
// the round constants, is kept on the stack, then the scalar rounds of each
// block run in turn with the BMI1/BMI2 rotate and and-not forms. The first
// block's rounds compute the schedule of both as they go; a lone last block is
// scheduled in one lane. The chaining words stay in registers from the first
// block to the last. Only these functions are compiled for AVX2, BMI1 and
// BMI2; they run only after sha_path.cpp has seen the CPU and the system
// report them.
#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>

#include "crypto/sha256_constants.hpp"
#include "crypto/sha_blocks.hpp"
#include "util/bytes.hpp"
#include "util/secret.hpp"

// In sha256_vector_rounds.S: compresses `count` blocks into `state`, with
// `constants` the 64 round constants.
extern "C" void crypto_sha256_vector_blocks(uint32_t* state, const uint8_t* blocks, size_t count,
                                            const uint32_t* constants);

// The headers above are read before the target changes, so that their inline
// functions are compiled for any x86-64. Everything defined from here on, the
// shared round steps included, is compiled for AVX2, BMI1 and BMI2.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2")
#endif
#include "crypto/sha_rounds.hpp"

namespace tavrin::crypto::detail {
namespace {

// The 16 big-endian words of one block in the low lane and of another in the
// high lane, as four vectors of four words each.
TAVRIN_SHA_INLINE void load_two_blocks(__m256i* words, const uint8_t* low, const uint8_t* high) {
  const __m256i byte_swap =
      _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15,
                       14, 13, 12);
  for (int i = 0; i < 4; ++i) {
    const __m128i low_words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low + 16 * i));
    const __m128i high_words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(high + 16 * i));
    words[i] = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low_words), high_words, 1),
                                   byte_swap);
  }
}

template <int Bits>
TAVRIN_SHA_INLINE __m256i rotate_left(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, Bits), _mm256_srli_epi32(x, 32 - Bits));
}

// Schedule words t .. t+3 of SHA-1 (16 <= t < 32) from x0 .. x3, words t-16 .. t-1:
// rotl 1 of w[t-3] ^ w[t-8] ^ w[t-14] ^ w[t-16]. Word t+3 needs word t, so it is
// first computed without it and then given rotl 1 of word t.
TAVRIN_SHA_INLINE __m256i sha1_next_words(__m256i x0, __m256i x1, __m256i x2, __m256i x3) {
  __m256i mixed = _mm256_xor_si256(x0, _mm256_alignr_epi8(x1, x0, 8));
  mixed = _mm256_xor_si256(mixed, _mm256_xor_si256(x2, _mm256_srli_si256(x3, 4)));
  const __m256i words = rotate_left<1>(mixed);
  return _mm256_xor_si256(words, rotate_left<1>(_mm256_slli_si256(words, 12)));
}

// Schedule words t .. t+3 of SHA-1 for t >= 32, by the equivalent recurrence
// rotl 2 of w[t-6] ^ w[t-16] ^ w[t-28] ^ w[t-32], in which no word needs another
// of the same four. Each argument holds the four words from t - n on.
TAVRIN_SHA_INLINE __m256i sha1_far_words(__m256i before32, __m256i before28, __m256i before16,
                                                           __m256i before8, __m256i before4) {
  __m256i mixed = _mm256_alignr_epi8(before4, before8, 8);  // w[t-6 .. t-3]
  mixed = _mm256_xor_si256(mixed, before16);
  mixed = _mm256_xor_si256(mixed, _mm256_xor_si256(before28, before32));
  return rotate_left<2>(mixed);
}

// The schedule plus round constants of `Lanes` blocks (one or two), by groups
// of four words: group g of lane l at 4 * (Lanes * g + l). A lone block keeps
// only the low lane of each vector.
template <size_t Lanes, size_t Words>
struct Schedules {
  alignas(32) uint32_t words[Lanes * Words];

  // The word at round t of the block in lane `lane`.
  TAVRIN_SHA_INLINE uint32_t at(size_t lane, size_t t) const { return words[4 * (Lanes * (t / 4) + lane) + t % 4]; }
  TAVRIN_SHA_INLINE void store(int group, __m256i value) {
    if constexpr (Lanes == 2) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(words + 8 * group), value);
    } else {
      _mm_store_si128(reinterpret_cast<__m128i*>(words + 4 * group), _mm256_castsi256_si128(value));
    }
  }
  // Makes the words stored so far memory the rounds must read back: the
  // compiler may neither drop a store nor serve a later read of the words
  // from the vector register it stored, and stays free to keep everything
  // else in registers.
  TAVRIN_SHA_INLINE void in_memory() { asm volatile("" : "+m"(words)); }
  // Zeroes the words, which derive from the message, with stores the
  // optimiser must keep.
  TAVRIN_SHA_INLINE void wipe() {
    static_assert(sizeof words % 32 == 0);
#pragma GCC unroll 20
    for (size_t i = 0; i < Lanes * Words; i += 8) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(words + i), _mm256_setzero_si256());
    }
    in_memory();
  }
};

template <size_t Lanes>
struct Sha1LowLane {
  Schedules<Lanes, 80>& schedule;
  __m256i x[8];  // the last eight groups scheduled; group g at g % 8

  Sha1LowLane(Schedules<Lanes, 80>& s, const uint8_t* low, const uint8_t* high) : schedule(s) {
    load_two_blocks(x, low, high);
    for (int group = 0; group < 4; ++group) schedule.store(group, _mm256_add_epi32(x[group], constant(group)));
    schedule.in_memory();
  }

  TAVRIN_SHA_INLINE static __m256i constant(int group) {
    return _mm256_set1_epi32(static_cast<int>(kSha1RoundConstants[group / 5]));
  }

  TAVRIN_SHA_INLINE uint32_t operator()(size_t t) {
    const int next = static_cast<int>(t / 4) + 4;
    if (t % 4 == 0 && next < 20) {
      const __m256i words =
          next < 8 ? sha1_next_words(x[(next - 4) & 7], x[(next - 3) & 7], x[(next - 2) & 7], x[(next - 1) & 7])
                   : sha1_far_words(x[(next - 8) & 7], x[(next - 7) & 7], x[(next - 4) & 7], x[(next - 2) & 7],
                                    x[(next - 1) & 7]);
      x[next & 7] = words;
      schedule.store(next, _mm256_add_epi32(words, constant(next)));
      schedule.in_memory();
    }
    return schedule.at(0, t);
  }
};

// The schedule word of round t of the high block.
template <size_t Words>
struct HighLane {
  const Schedules<2, Words>& schedule;
  TAVRIN_SHA_INLINE uint32_t operator()(size_t t) const { return schedule.at(1, t); }
};

// Runs over pairs of blocks: the rounds of the low block schedule both, then
// the high block's rounds follow. An odd last block is scheduled alone. The
// chaining words stay in a local copy, in registers, from the first block to
// the last.
template <template <size_t> class LowLane, size_t Words, size_t StateWords, class Rounds>
TAVRIN_SHA_INLINE void in_pairs(uint32_t* state, const uint8_t* blocks, size_t count, Rounds rounds) {
  uint32_t chain[StateWords];
  for (size_t i = 0; i < StateWords; ++i) chain[i] = state[i];
  if (count >= 2) {
    Schedules<2, Words> schedule;
    for (; count >= 2; count -= 2, blocks += 128) {
      rounds(chain, LowLane<2>(schedule, blocks, blocks + 64));
      rounds(chain, HighLane<Words>{schedule});
    }
    schedule.wipe();
  }
  if (count != 0) {
    Schedules<1, Words> schedule;
    rounds(chain, LowLane<1>(schedule, blocks, blocks));
    schedule.wipe();
  }
  for (size_t i = 0; i < StateWords; ++i) state[i] = chain[i];
}

struct Sha1Rounds {
  template <class WordAt>
  TAVRIN_SHA_INLINE void operator()(uint32_t* state, WordAt&& word_at) const {
    sha1_rounds(state, word_at);
  }
};

}  // namespace

void sha1_blocks_vector(uint32_t* state, const uint8_t* blocks, size_t count) {
  in_pairs<Sha1LowLane, 80, 5>(state, blocks, count, Sha1Rounds{});
}

void sha256_blocks_vector(uint32_t* state, const uint8_t* blocks, size_t count) {
  crypto_sha256_vector_blocks(state, blocks, count, kSha256RoundConstants);
}

}  // namespace tavrin::crypto::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
