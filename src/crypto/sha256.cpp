// SHA-256: the portable block function, the run-time dispatched bare block
// function and the streamed state. The block function over the SHA
// extensions is in sha_extensions.cpp.
#include "crypto/sha256.hpp"

#include <bit>

#include "crypto/block_stream.hpp"
#include "crypto/sha_blocks.hpp"
#include "crypto/sha_one_shot.hpp"
#include "crypto/sha_rounds.hpp"
#include "crypto/sha256_constants.hpp"
#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace tavrin::crypto {
namespace detail {

void sha256_blocks_portable(uint32_t* state, const uint8_t* blocks, size_t count) {
  sha256_blocks_scalar(state, blocks, count);
}

}  // namespace detail

void sha256_compress(std::span<uint32_t, 8> state, std::span<const uint8_t, 64> block) {
  detail::sha256_blocks()(state.data(), block.data(), 1);
}

Sha256State::Sha256State() { restart(); }

void Sha256State::restart() {
  for (size_t i = 0; i < 8; ++i) words_[i] = kSha256InitialState[i];
  length_ = 0;
}

Sha256State::~Sha256State() { util::wipe(this, sizeof *this); }

void Sha256State::update(std::span<const uint8_t> data) {
  detail::absorb<64>(words_, buffer_, length_, data.data(), data.size(), detail::sha256_blocks());
}

void Sha256State::update(std::string_view text) { update(util::as_bytes(text)); }

Sha256Digest Sha256State::finish() {
  detail::pad<64, 8>(words_, buffer_, length_, detail::LengthOrder::BigEndian, detail::sha256_blocks());
  Sha256Digest digest;
  for (size_t i = 0; i < 8; ++i) util::store_be32(digest.data() + 4 * i, words_[i]);
  restart();  // the buffer was wiped by the padding
  return digest;
}

Sha256Digest sha256(std::span<const uint8_t> data) {
  return detail::sha_digest<8>(kSha256InitialState.data(), data, detail::sha256_blocks());
}

Sha256Digest sha256(std::string_view text) { return sha256(util::as_bytes(text)); }

}  // namespace tavrin::crypto
