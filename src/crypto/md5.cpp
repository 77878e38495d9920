// MD5 (RFC 1321): the block function and the streamed state.
#include "crypto/md5.hpp"

#include <bit>

#include "crypto/block_stream.hpp"
#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace tavrin::crypto {
namespace {

constexpr uint32_t kMd5Initial[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// T[i] = floor(2^32 * |sin(i + 1)|).
constexpr uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kShifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void md5_blocks(uint32_t* state, const uint8_t* blocks, size_t count) {
  for (; count != 0; --count, blocks += 64) {
    uint32_t x[16];
    for (size_t i = 0; i < 16; ++i) x[i] = load_le32(blocks + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (size_t i = 0; i < 64; ++i) {
      const size_t round = i / 16;
      uint32_t f;
      size_t g;
      switch (round) {
        case 0:
          f = (b & c) | (~b & d);
          g = i;
          break;
        case 1:
          f = (b & d) | (c & ~d);
          g = (5 * i + 1) & 15;
          break;
        case 2:
          f = b ^ c ^ d;
          g = (3 * i + 5) & 15;
          break;
        default:
          f = c ^ (b | ~d);
          g = (7 * i) & 15;
          break;
      }
      const uint32_t rotated = std::rotl(a + f + kSines[i] + x[g], kShifts[round][i & 3]);
      a = d;
      d = c;
      c = b;
      b += rotated;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    util::wipe(x, sizeof x);
  }
}

}  // namespace

Md5State::Md5State() { restart(); }

void Md5State::restart() {
  for (size_t i = 0; i < 4; ++i) words_[i] = kMd5Initial[i];
  length_ = 0;
}

Md5State::~Md5State() { util::wipe(this, sizeof *this); }

void Md5State::update(std::span<const uint8_t> data) {
  detail::absorb<64>(words_, buffer_, length_, data.data(), data.size(), md5_blocks);
}

void Md5State::update(std::string_view text) { update(util::as_bytes(text)); }

Md5Digest Md5State::finish() {
  detail::pad<64, 8>(words_, buffer_, length_, detail::LengthOrder::LittleEndian, md5_blocks);
  Md5Digest digest;
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(words_[i] >> (8 * j));
  }
  restart();  // the buffer was wiped by the padding
  return digest;
}

Md5Digest md5(std::span<const uint8_t> data) {
  Md5State state;
  state.update(data);
  return state.finish();
}

Md5Digest md5(std::string_view text) { return md5(util::as_bytes(text)); }

}  // namespace tavrin::crypto
