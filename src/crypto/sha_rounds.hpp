// The round steps of SHA-1 and SHA-256 for the portable block functions (the
// vector-schedule ones are in assembly, sha1_vector_rounds.S and
// sha256_vector_rounds.S). The rounds are
// written so that no word is moved between rounds: each group of rounds passes
// the chaining words in rotated order (five rounds for SHA-1, eight for
// SHA-256) and every rotation is one the compiler sees. Each group takes its
// schedule words, already added to the round constants, from `word_at(t)`.
// Internal to the crypto folder. Its functions have internal linkage: each
// file that includes it gets its own copy, compiled for that file's target.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "crypto/sha256_constants.hpp"
#include "util/bytes.hpp"
#include "util/secret.hpp"

#define TAVRIN_SHA_INLINE [[gnu::always_inline]] inline

namespace tavrin::crypto::detail {
namespace {

inline constexpr uint32_t kSha1RoundConstants[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

// One SHA-1 round: e takes the new word, b is rotated; the next round runs on
// (e, a, b, c, d). The choose and majority functions are written so that the
// compiler may fold their terms into the additions.
TAVRIN_SHA_INLINE void sha1_round(int function, uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e,
                                  uint32_t word) {
  uint32_t mix;
  if (function == 0) {
    mix = d ^ (b & (c ^ d));
  } else if (function == 2) {
    mix = (b & c) + (d & (b ^ c));  // the two terms share no bit
  } else {
    mix = b ^ c ^ d;
  }
  e += std::rotl(a, 5) + mix + word;
  b = std::rotl(b, 30);
}

// Five SHA-1 rounds t .. t+4 (t a multiple of 5, so one round function).
template <class WordAt>
TAVRIN_SHA_INLINE void sha1_five_rounds(size_t t, uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e,
                                        WordAt&& word_at) {
  const int function = static_cast<int>(t / 20);
  sha1_round(function, a, b, c, d, e, word_at(t));
  sha1_round(function, e, a, b, c, d, word_at(t + 1));
  sha1_round(function, d, e, a, b, c, word_at(t + 2));
  sha1_round(function, c, d, e, a, b, word_at(t + 3));
  sha1_round(function, b, c, d, e, a, word_at(t + 4));
}

// All 80 SHA-1 rounds of one block, added into the chaining words.
template <class WordAt>
TAVRIN_SHA_INLINE void sha1_rounds(uint32_t* state, WordAt&& word_at) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
#pragma GCC unroll 16
  for (size_t t = 0; t < 80; t += 5) sha1_five_rounds(t, a, b, c, d, e, word_at);
  const uint32_t result[5] = {a, b, c, d, e};
  for (size_t i = 0; i < 5; ++i) state[i] += result[i];
}

// One SHA-256 round: h becomes the new a, d the new e; the next round runs on
// (h, a, b, c, d, e, f, g). `b_xor_c` carries b ^ c in and a ^ b out, which is
// the next round's b ^ c, so that the majority costs three operations.
TAVRIN_SHA_INLINE void sha256_round(uint32_t a, uint32_t b, uint32_t& d, uint32_t e, uint32_t f, uint32_t g,
                                    uint32_t& h, uint32_t& b_xor_c, uint32_t word) {
  h += word + (e & f) + (~e & g);  // the choose function: its two terms share no bit
  h += std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
  d += h;
  const uint32_t a_xor_b = a ^ b;
  const uint32_t majority = b ^ (a_xor_b & b_xor_c);
  b_xor_c = a_xor_b;
  h += (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + majority;
}

// Eight SHA-256 rounds t .. t+7; the chaining words end where they started.
template <class WordAt>
TAVRIN_SHA_INLINE void sha256_eight_rounds(size_t t, uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e,
                                           uint32_t& f, uint32_t& g, uint32_t& h, uint32_t& b_xor_c,
                                           WordAt&& word_at) {
  sha256_round(a, b, d, e, f, g, h, b_xor_c, word_at(t));
  sha256_round(h, a, c, d, e, f, g, b_xor_c, word_at(t + 1));
  sha256_round(g, h, b, c, d, e, f, b_xor_c, word_at(t + 2));
  sha256_round(f, g, a, b, c, d, e, b_xor_c, word_at(t + 3));
  sha256_round(e, f, h, a, b, c, d, b_xor_c, word_at(t + 4));
  sha256_round(d, e, g, h, a, b, c, b_xor_c, word_at(t + 5));
  sha256_round(c, d, f, g, h, a, b, b_xor_c, word_at(t + 6));
  sha256_round(b, c, e, f, g, h, a, b_xor_c, word_at(t + 7));
}

// All 64 SHA-256 rounds of one block, added into the chaining words.
template <class WordAt>
TAVRIN_SHA_INLINE void sha256_rounds(uint32_t* state, WordAt&& word_at) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  uint32_t b_xor_c = b ^ c;
#pragma GCC unroll 8
  for (size_t t = 0; t < 64; t += 8) sha256_eight_rounds(t, a, b, c, d, e, f, g, h, b_xor_c, word_at);
  const uint32_t result[8] = {a, b, c, d, e, f, g, h};
  for (size_t i = 0; i < 8; ++i) state[i] += result[i];
}

// SHA-1 over whole blocks with the schedule computed word by word: it runs 16
// words ahead of need in a ring, word t replacing t - 16.
TAVRIN_SHA_INLINE void sha1_blocks_scalar(uint32_t* state, const uint8_t* blocks, size_t count) {
  uint32_t w[16];
  for (; count != 0; --count, blocks += 64) {
    sha1_rounds(state, [&](size_t t) {
      uint32_t word;
      if (t < 16) {
        word = util::load_be32(blocks + 4 * t);
      } else {
        word = std::rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
      }
      w[t & 15] = word;
      return word + kSha1RoundConstants[t / 20];
    });
  }
  util::wipe(w, sizeof w);
}

// SHA-256 over whole blocks with the schedule in a 16-word ring, as above.
TAVRIN_SHA_INLINE void sha256_blocks_scalar(uint32_t* state, const uint8_t* blocks, size_t count) {
  uint32_t w[16];
  for (; count != 0; --count, blocks += 64) {
    sha256_rounds(state, [&](size_t t) {
      uint32_t word;
      if (t < 16) {
        word = util::load_be32(blocks + 4 * t);
      } else {
        const uint32_t before15 = w[(t - 15) & 15];
        const uint32_t before2 = w[(t - 2) & 15];
        const uint32_t sigma0 = std::rotr(before15, 7) ^ std::rotr(before15, 18) ^ (before15 >> 3);
        const uint32_t sigma1 = std::rotr(before2, 17) ^ std::rotr(before2, 19) ^ (before2 >> 10);
        word = w[t & 15] + sigma0 + w[(t - 7) & 15] + sigma1;
      }
      w[t & 15] = word;
      return word + kSha256RoundConstants[t];
    });
  }
  util::wipe(w, sizeof w);
}

}  // namespace
}  // namespace tavrin::crypto::detail
