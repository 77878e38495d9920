// The one-shot form shared by SHA-1 and SHA-256: the message's whole blocks
// compressed straight from the caller's bytes, then its rest with the padding
// (0x80, zeros, the length in bits as a big-endian 64-bit number) laid out in
// a local tail of one or two blocks (with the last whole block where that
// makes a pair) and compressed in one call, so that two tail blocks go
// through the block function together. Nothing else is copied
// and no streamed state is set up. Internal to the crypto folder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "crypto/sha_blocks.hpp"
#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace tavrin::crypto::detail {

// Hashes all of `data` into `state`, which holds the initial chaining words
// on entry and the final ones on return. Where the padding fits in one block
// after an odd number of whole blocks, the last whole block is copied into
// the tail beside it, so that a block function that works on pairs of blocks
// gets a pair rather than two lone blocks.
inline void sha_one_shot(uint32_t* state, std::span<const uint8_t> data, BlockFunction blocks) {
  const size_t rest = data.size() % 64;
  // The rest, 0x80 and the 8-byte length need a second block past 55 bytes.
  const size_t padding_blocks = rest < 56 ? 1 : 2;
  const size_t carried = padding_blocks == 1 && (data.size() / 64) % 2 == 1 ? 1 : 0;
  const size_t whole = data.size() / 64 - carried;
  if (whole != 0) blocks(state, data.data(), whole);
  const size_t moved = 64 * carried + rest;
  const size_t tail_size = 64 * (carried + padding_blocks);
  uint8_t tail[128];
  if (moved != 0) std::memcpy(tail, data.data() + 64 * whole, moved);
  tail[moved] = 0x80;
  std::memset(tail + moved + 1, 0, tail_size - 8 - (moved + 1));
  // The bit count modulo 2^64, as both standards define the length field.
  util::store_be64(tail + tail_size - 8, static_cast<uint64_t>(data.size()) << 3);
  blocks(state, tail, tail_size / 64);
  util::wipe(tail, tail_size);
}

// The digest of `data` from the `Words` initial chaining words: the final
// words, big-endian.
template <size_t Words>
std::array<uint8_t, 4 * Words> sha_digest(const uint32_t* initial, std::span<const uint8_t> data,
                                          BlockFunction blocks) {
  uint32_t words[Words];
  for (size_t i = 0; i < Words; ++i) words[i] = initial[i];
  sha_one_shot(words, data, blocks);
  std::array<uint8_t, 4 * Words> digest;
  for (size_t i = 0; i < Words; ++i) util::store_be32(digest.data() + 4 * i, words[i]);
  util::wipe(words, sizeof words);
  return digest;
}

}  // namespace tavrin::crypto::detail
