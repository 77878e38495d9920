// SHA-1: the portable block function and the streamed state. The block
// function over the SHA extensions is in sha_extensions.cpp.
#include "crypto/sha1.hpp"

#include <bit>

#include "crypto/block_stream.hpp"
#include "crypto/sha_blocks.hpp"
#include "crypto/sha_one_shot.hpp"
#include "crypto/sha_rounds.hpp"
#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace tavrin::crypto {
namespace detail {

void sha1_blocks_portable(uint32_t* state, const uint8_t* blocks, size_t count) {
  sha1_blocks_scalar(state, blocks, count);
}

}  // namespace detail

namespace {
constexpr uint32_t kSha1Initial[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
}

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
  return detail::sha_digest<5>(kSha1Initial, data, detail::sha1_blocks());
}

Sha1Digest sha1(std::string_view text) { return sha1(util::as_bytes(text)); }

}  // namespace tavrin::crypto
