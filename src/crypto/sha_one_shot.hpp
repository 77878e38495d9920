// The one-shot form shared by SHA-1 and SHA-256: the message's whole blocks
// compressed straight from the caller's bytes, then its rest with the padding
// (0x80, zeros, the length in bits as a big-endian 64-bit number) laid out in
// a local tail of one or two blocks and compressed in one call, so that two
// tail blocks go through the block function together. Nothing else is copied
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
// on entry and the final ones on return.
inline void sha_one_shot(uint32_t* state, std::span<const uint8_t> data, BlockFunction blocks) {
  const size_t whole = data.size() / 64;
  if (whole != 0) blocks(state, data.data(), whole);
  const size_t rest = data.size() % 64;
  // The rest, 0x80 and the 8-byte length need a second block past 55 bytes.
  const size_t tail_size = rest < 56 ? 64 : 128;
  uint8_t tail[128];
  if (rest != 0) std::memcpy(tail, data.data() + 64 * whole, rest);
  tail[rest] = 0x80;
  std::memset(tail + rest + 1, 0, tail_size - 8 - (rest + 1));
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
