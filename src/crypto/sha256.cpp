// SHA-256: the portable block function, the run-time dispatched bare block
// function and the streamed state. The block function over the SHA
// extensions is in sha_extensions.cpp.
#include "crypto/sha256.hpp"

#include <bit>

#include "crypto/block_stream.hpp"
#include "crypto/sha_blocks.hpp"
#include "crypto/sha_rounds.hpp"
#include "crypto/sha256_constants.hpp"
#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace tavrin::crypto {
namespace detail {

void sha256_blocks_portable(uint32_t* state, const uint8_t* blocks, size_t count) {
  uint32_t w[16];
  for (; count != 0; --count, blocks += 64) {
    // The schedule runs 16 words ahead of need in a ring, word t replacing t - 16.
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
  Sha256State state;
  state.update(data);
  return state.finish();
}

Sha256Digest sha256(std::string_view text) { return sha256(util::as_bytes(text)); }

}  // namespace tavrin::crypto
