// SHA-1: the portable block function, the streamed state and the one-shot
// digest. The block function over the SHA extensions is in
// sha_extensions.cpp, the one with the vector schedule in
// sha_vector_schedule.cpp.
#include "crypto/sha1.hpp"

#include <bit>
#include <cstring>

#include "crypto/block_stream.hpp"
#include "crypto/sha_blocks.hpp"
#include "crypto/sha_one_shot.hpp"
#include "crypto/sha_rounds.hpp"
#include "util/bytes.hpp"
#include "util/secret.hpp"

// In sha1_vector_rounds.S: compresses `count` blocks at `blocks`, then
// `more_count` blocks at `more`, into `state` as one run of blocks.
extern "C" void crypto_sha1_vector_blocks_then(uint32_t* state, const uint8_t* blocks, size_t count,
                                               const uint8_t* more, size_t more_count);

namespace tavrin::crypto {
namespace detail {

void sha1_blocks_portable(uint32_t* state, const uint8_t* blocks, size_t count) {
  sha1_blocks_scalar(state, blocks, count);
}

}  // namespace detail

namespace {

constexpr uint32_t kSha1Initial[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

// Hashes all of `data` into `state` on the vector-schedule path. The padded
// tail (the rest, 0x80, zeros, the length in bits as a big-endian 64-bit
// number, in one or two blocks) is laid out first; the whole blocks and the
// tail then go through one call, which pairs them across the two places and
// reads the tail's bytes well after they were written.
void sha1_one_shot_vector(uint32_t* state, std::span<const uint8_t> data) {
  const size_t rest = data.size() % 64;
  // The rest, 0x80 and the 8-byte length need a second block past 55 bytes.
  const size_t tail_size = rest < 56 ? 64 : 128;
  uint8_t tail[128];
  if (rest != 0) std::memcpy(tail, data.data() + data.size() - rest, rest);
  tail[rest] = 0x80;
  std::memset(tail + rest + 1, 0, tail_size - 8 - (rest + 1));
  util::store_be64(tail + tail_size - 8, static_cast<uint64_t>(data.size()) << 3);
  crypto_sha1_vector_blocks_then(state, data.data(), data.size() / 64, tail, tail_size / 64);
  util::wipe(tail, tail_size);
}

}  // namespace

Sha1State::Sha1State() { restart(); }

void Sha1State::restart() {
  for (size_t i = 0; i < 5; ++i) words_[i] = kSha1Initial[i];
  length_ = 0;
}

Sha1State::~Sha1State() { util::wipe(this, sizeof *this); }

void Sha1State::update(std::span<const uint8_t> data) {
  detail::absorb<64>(words_, buffer_, length_, data.data(), data.size(), detail::sha1_blocks());
}

void Sha1State::update(std::string_view text) { update(util::as_bytes(text)); }

Sha1Digest Sha1State::finish() {
  detail::pad<64, 8>(words_, buffer_, length_, detail::LengthOrder::BigEndian, detail::sha1_blocks());
  Sha1Digest digest;
  for (size_t i = 0; i < 5; ++i) util::store_be32(digest.data() + 4 * i, words_[i]);
  restart();  // the buffer was wiped by the padding
  return digest;
}

Sha1Digest sha1(std::span<const uint8_t> data) {
  const detail::BlockFunction blocks = detail::sha1_blocks();
  if (blocks != detail::sha1_blocks_vector) return detail::sha_digest<5>(kSha1Initial, data, blocks);
  uint32_t words[5];
  for (size_t i = 0; i < 5; ++i) words[i] = kSha1Initial[i];
  sha1_one_shot_vector(words, data);
  Sha1Digest digest;
  for (size_t i = 0; i < 5; ++i) util::store_be32(digest.data() + 4 * i, words[i]);
  util::wipe(words, sizeof words);
  return digest;
}

Sha1Digest sha1(std::string_view text) { return sha1(util::as_bytes(text)); }

}  // namespace tavrin::crypto
