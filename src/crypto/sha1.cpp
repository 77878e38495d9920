// SHA-1: the portable block function and the streamed state. The block
// function over the SHA extensions is in sha_extensions.cpp.
#include "crypto/sha1.hpp"

#include <bit>

#include "crypto/block_stream.hpp"
#include "crypto/sha_blocks.hpp"
#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace tavrin::crypto {
namespace detail {

void sha1_blocks_portable(uint32_t* state, const uint8_t* blocks, size_t count) {
  for (; count != 0; --count, blocks += 64) {
    uint32_t w[16];
    for (size_t i = 0; i < 16; ++i) w[i] = util::load_be32(blocks + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (size_t t = 0; t < 80; ++t) {
      uint32_t word;
      if (t < 16) {
        word = w[t];
      } else {
        word = std::rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
        w[t & 15] = word;
      }
      uint32_t f, k;
      if (t < 20) {
        f = (b & c) | (~b & d);
        k = 0x5a827999;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      const uint32_t temp = std::rotl(a, 5) + f + e + k + word;
      e = d;
      d = c;
      c = std::rotl(b, 30);
      b = a;
      a = temp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    util::wipe(w, sizeof w);
  }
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
  Sha1State state;
  state.update(data);
  return state.finish();
}

Sha1Digest sha1(std::string_view text) { return sha1(util::as_bytes(text)); }

}  // namespace tavrin::crypto
