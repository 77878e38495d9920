// SHA-256: the portable block function, the run-time dispatched bare block
// function and the streamed state. The block function over the SHA
// extensions is in sha_extensions.cpp.
#include "crypto/sha256.hpp"

#include <bit>

#include "crypto/block_stream.hpp"
#include "crypto/sha_blocks.hpp"
#include "crypto/sha256_constants.hpp"
#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace tavrin::crypto {
namespace detail {

void sha256_blocks_portable(uint32_t* state, const uint8_t* blocks, size_t count) {
  for (; count != 0; --count, blocks += 64) {
    uint32_t w[64];
    for (size_t i = 0; i < 16; ++i) w[i] = util::load_be32(blocks + 4 * i);
    for (size_t i = 16; i < 64; ++i) {
      const uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (size_t i = 0; i < 64; ++i) {
      const uint32_t sum1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
      const uint32_t choose = (e & f) ^ (~e & g);
      const uint32_t t1 = h + sum1 + choose + kSha256RoundConstants[i] + w[i];
      const uint32_t sum0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
      const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      const uint32_t t2 = sum0 + majority;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
    util::wipe(w, sizeof w);
  }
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
