// Finding the first byte of a class in a text sixteen bytes at a time.
#pragma once

#include <emmintrin.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tavrin::util {

// The `n` bytes at `p` (fewer than sixteen) in the low lanes of a block, the
// other lanes zero. Read by whole-word loads into registers, never past
// p + n, so that no byte-wise copy is read back at once as a block (which
// stalls the load).
inline __m128i load_short_block(const char* p, size_t n) {
  uint64_t low = 0;
  uint64_t high = 0;
  if (n >= 8) {
    std::memcpy(&low, p, 8);
    if (n > 8) {
      std::memcpy(&high, p + n - 8, 8);
      high >>= 8 * (16 - n);  // keeps bytes 8 to n-1
    }
  } else if (n >= 4) {
    uint32_t first = 0;
    uint32_t last = 0;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    low = first | (static_cast<uint64_t>(last) << (8 * (n - 4)));  // overlapping bytes agree
  } else {
    for (size_t k = 0; k < n; ++k) low |= static_cast<uint64_t>(static_cast<uint8_t>(p[k])) << (8 * k);
  }
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// The mask `lanes` gives for the bytes from `i` to the end of a text with
// fewer than sixteen of them left (bit k for the byte at i + k): the text's
// last sixteen bytes with the lanes before i dropped, or, in a text shorter
// than sixteen bytes, load_short_block with the lanes past the end dropped.
template <typename Lanes>
[[gnu::always_inline]] inline unsigned tail_mask(std::string_view text, size_t i, Lanes lanes) {
  const size_t left = text.size() - i;
  if (text.size() >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + text.size() - 16));
    return static_cast<unsigned>(_mm_movemask_epi8(lanes(block))) >> (16 - left);
  }
  return static_cast<unsigned>(_mm_movemask_epi8(lanes(load_short_block(text.data() + i, left)))) &
         ((1u << left) - 1u);
}

// The position of the first byte at or after `from` that is wanted, or the
// text's size when none is. `lanes` marks the wanted bytes of a sixteen-byte
// block (a lane's top bit set); the tail past the last whole block is read
// by tail_mask.
template <typename Lanes>
[[gnu::always_inline]] inline size_t find_first_byte(std::string_view text, size_t from, Lanes lanes) {
  const char* data = text.data();
  size_t i = from;
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    if (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(lanes(block)))) {
      return i + static_cast<size_t>(__builtin_ctz(mask));
    }
  }
  if (i >= text.size()) return text.size();
  const unsigned mask = tail_mask(text, i, lanes);
  return mask != 0 ? i + static_cast<size_t>(__builtin_ctz(mask)) : text.size();
}

// Hands `on_block(mask, base)` the mask `lanes` gives for each sixteen-byte
// block of the text in turn (bit k for the byte at base + k), the last,
// partial block read as in find_first_byte with the bits outside it
// cleared, and blocks without a marked byte passed over. Stops early when
// on_block gives false.
template <typename Lanes, typename OnBlock>
[[gnu::always_inline]] inline void for_each_marked_block(std::string_view text, Lanes lanes, OnBlock on_block) {
  const char* data = text.data();
  size_t i = 0;
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    if (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(lanes(block)))) {
      if (!on_block(mask, i)) return;
    }
  }
  if (i < text.size()) {
    if (const unsigned mask = tail_mask(text, i, lanes)) on_block(mask, i);
  }
}

// The lanes of `block` equal to one of `wanted`.
template <std::same_as<char>... Bytes>
__m128i lanes_equal_to_any(__m128i block, Bytes... wanted) {
  __m128i hits = _mm_setzero_si128();
  ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8(wanted)))), ...);
  return hits;
}

// The lanes of `block` holding a byte from `low` to `low + count - 1`, a range
// below 0x80: the add moves that range to the bottom of the signed bytes,
// where one signed compare finds it (bytes from 0x80 up land outside it).
[[gnu::always_inline]] inline __m128i lanes_in_range(__m128i block, char low, int count) {
  const __m128i moved = _mm_add_epi8(block, _mm_set1_epi8(static_cast<char>(0x80 - low)));
  return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(-128 + count)));
}

// The position of the first byte at or after `from` equal to one of
// `wanted`, or the text's size.
template <std::same_as<char>... Bytes>
[[gnu::always_inline]] inline size_t find_any_byte(std::string_view text, size_t from, Bytes... wanted) {
  return find_first_byte(text, from, [=](__m128i block) { return lanes_equal_to_any(block, wanted...); });
}

// Whether every byte of the text is below 0x80 (a lane's top bit marks one
// from 0x80).
inline bool is_ascii(std::string_view text) {
  return find_first_byte(text, 0, [](__m128i block) { return block; }) == text.size();
}

}  // namespace tavrin::util
