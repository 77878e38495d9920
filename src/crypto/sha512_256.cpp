// SHA-512/256: the SHA-512 block function, the SHA-512/256 initial values and
// the streamed state with its 128-byte blocks and 128-bit length.
#include "crypto/sha512_256.hpp"

#include <bit>

#include "crypto/block_stream.hpp"
#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace tavrin::crypto {
namespace {

constexpr size_t kBlock = 128;

constexpr uint64_t kInitial[8] = {0x22312194fc2bf72c, 0x9f555fa3c84c64c2, 0x2393b86b6f53b151, 0x963877195940eabd,
                                  0x96283ee2a88effe3, 0xbe5e1e2553863992, 0x2b0199fc2c85b8aa, 0x0eb72ddc81c52ca2};

constexpr uint64_t kRoundConstants[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

void sha512_blocks(uint64_t* state, const uint8_t* blocks, size_t count) {
  for (; count != 0; --count, blocks += kBlock) {
    uint64_t w[80];
    for (size_t i = 0; i < 16; ++i) w[i] = util::load_be64(blocks + 8 * i);
    for (size_t i = 16; i < 80; ++i) {
      const uint64_t s0 = std::rotr(w[i - 15], 1) ^ std::rotr(w[i - 15], 8) ^ (w[i - 15] >> 7);
      const uint64_t s1 = std::rotr(w[i - 2], 19) ^ std::rotr(w[i - 2], 61) ^ (w[i - 2] >> 6);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (size_t i = 0; i < 80; ++i) {
      const uint64_t sum1 = std::rotr(e, 14) ^ std::rotr(e, 18) ^ std::rotr(e, 41);
      const uint64_t choose = (e & f) ^ (~e & g);
      const uint64_t t1 = h + sum1 + choose + kRoundConstants[i] + w[i];
      const uint64_t sum0 = std::rotr(a, 28) ^ std::rotr(a, 34) ^ std::rotr(a, 39);
      const uint64_t majority = (a & b) ^ (a & c) ^ (b & c);
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + sum0 + majority;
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

}  // namespace

Sha512_256State::Sha512_256State() { restart(); }

void Sha512_256State::restart() {
  for (size_t i = 0; i < 8; ++i) words_[i] = kInitial[i];
  length_ = 0;
}

Sha512_256State::~Sha512_256State() { util::wipe(this, sizeof *this); }

void Sha512_256State::update(std::span<const uint8_t> data) {
  detail::absorb<kBlock>(words_, buffer_, length_, data.data(), data.size(), sha512_blocks);
}

void Sha512_256State::update(std::string_view text) { update(util::as_bytes(text)); }

Sha512_256Digest Sha512_256State::finish() {
  detail::pad<kBlock, 16>(words_, buffer_, length_, detail::LengthOrder::BigEndian, sha512_blocks);
  Sha512_256Digest digest;
  for (size_t i = 0; i < 4; ++i) util::store_be64(digest.data() + 8 * i, words_[i]);
  restart();  // the buffer was wiped by the padding
  return digest;
}

Sha512_256Digest sha512_256(std::span<const uint8_t> data) {
  Sha512_256State state;
  state.update(data);
  return state.finish();
}

Sha512_256Digest sha512_256(std::string_view text) { return sha512_256(util::as_bytes(text)); }

}  // namespace tavrin::crypto
