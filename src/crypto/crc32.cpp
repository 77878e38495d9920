// CRC-32 (ISO-HDLC) two ways.
//
// Tables, "slicing by 8": eight constant 256-entry tables let the loop fold
// eight message bytes into the register per step instead of one, which cuts
// the chain of dependent table look-ups that bounds the bytewise form. Table
// 0 is the classic bytewise table; table k gives the register effect of a
// byte followed by k zero bytes. Tails under eight bytes take the bytewise
// step.
//
// Carry-less multiplication: the message is read 16 bytes at a time into a
// 128-bit accumulator (the register XORed into its first four bytes). Moving
// the accumulator on by 16 bytes multiplies it by x^128; its two halves are
// instead multiplied by x^128 and x^192 reduced modulo the polynomial, which
// leaves a 128-bit value congruent to the message so far, and the next 16
// bytes are XORed in. The CRC of the last accumulator as 16 message bytes,
// followed by the bytes under a whole 16, is the CRC of the message, and is
// taken with the tables.
#include "crypto/crc32.hpp"

#include <immintrin.h>

#include <array>

#include "util/bytes.hpp"
#include "util/path_choice.hpp"

namespace tavrin::crypto {
namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) != 0 ? (value >> 1) ^ 0xedb88320u : value >> 1;
    tables[0][i] = value;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (size_t k = 1; k < 8; ++k) tables[k][i] = (tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xff];
  }
  return tables;
}

constexpr Tables kTables = make_tables();

uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Eight message bytes, `low` the first four and `high` the next four, read
// as little-endian words.
inline uint32_t step8(uint32_t reg, uint32_t low, uint32_t high) {
  const auto& t = kTables;
  low ^= reg;
  return t[7][low & 0xff] ^ t[6][(low >> 8) & 0xff] ^ t[5][(low >> 16) & 0xff] ^ t[4][low >> 24] ^
         t[3][high & 0xff] ^ t[2][(high >> 8) & 0xff] ^ t[1][(high >> 16) & 0xff] ^ t[0][high >> 24];
}

uint32_t update_by_tables(uint32_t reg, const uint8_t* p, size_t left) {
  for (; left >= 8; p += 8, left -= 8) reg = step8(reg, load_le32(p), load_le32(p + 4));
  for (; left > 0; --left, ++p) reg = kTables[0][(reg ^ *p) & 0xff] ^ (reg >> 8);
  return reg;
}

// x^n modulo the polynomial x^32 + 0x04C11DB7, in the bit order the
// multiplier reads a reflected 64-bit half: the coefficient of x^d in bit
// 63 - d.
constexpr uint64_t reflected_power(unsigned n) {
  uint64_t remainder = 1;  // bit d: the coefficient of x^d
  for (unsigned i = 0; i < n; ++i) {
    const bool carry = (remainder & 0x80000000u) != 0;
    remainder = (remainder << 1) & 0xffffffffu;
    if (carry) remainder ^= 0x04c11db7u;
  }
  uint64_t reflected = 0;
  for (unsigned d = 0; d < 32; ++d) {
    if ((remainder >> d & 1) != 0) reflected |= uint64_t{1} << (63 - d);
  }
  return reflected;
}

// The accumulator's first eight bytes are its x^127..x^64 half, which moves
// on to x^191 times itself; the other half to x^127 times itself. The
// product of two reflected halves comes out one place lower than the
// polynomial product, which the powers take up (x^191 and x^127 rather than
// x^192 and x^128).
constexpr uint64_t kFoldFirstHalf = reflected_power(191);
constexpr uint64_t kFoldSecondHalf = reflected_power(127);
static_assert(kFoldFirstHalf == 0x65673b4600000000 && kFoldSecondHalf == 0x9ba54c6f00000000);

// Below two blocks the fold saves nothing over the tables.
constexpr size_t kFoldFrom = 32;

__attribute__((target("pclmul,sse2"))) uint32_t update_by_folding(uint32_t reg, const uint8_t* p, size_t size) {
  const __m128i powers = _mm_set_epi64x(static_cast<long long>(kFoldSecondHalf), static_cast<long long>(kFoldFirstHalf));
  const size_t whole = size & ~size_t{15};
  __m128i folded = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                 _mm_cvtsi32_si128(static_cast<int>(reg)));
  for (size_t at = 16; at < whole; at += 16) {
    const __m128i first = _mm_clmulepi64_si128(folded, powers, 0x00);
    const __m128i second = _mm_clmulepi64_si128(folded, powers, 0x11);
    folded = _mm_xor_si128(_mm_xor_si128(first, second), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)));
  }
  const auto low = static_cast<uint64_t>(_mm_cvtsi128_si64(folded));
  const auto high = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(folded, folded)));
  reg = step8(0, static_cast<uint32_t>(low), static_cast<uint32_t>(low >> 32));
  reg = step8(reg, static_cast<uint32_t>(high), static_cast<uint32_t>(high >> 32));
  return update_by_tables(reg, p + whole, size - whole);
}

bool carryless_multiply_supported() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  }();
  return supported;
}

util::PathChoice<Crc32Path> chosen_path;

Crc32Path fastest_path() {
  return carryless_multiply_supported() ? Crc32Path::CarrylessMultiply : Crc32Path::Table;
}

}  // namespace

uint32_t crc32_update(uint32_t reg, std::span<const uint8_t> data) {
  if (data.size() >= kFoldFrom && chosen_path.current(fastest_path) == Crc32Path::CarrylessMultiply) {
    return update_by_folding(reg, data.data(), data.size());
  }
  return update_by_tables(reg, data.data(), data.size());
}

uint32_t crc32(std::span<const uint8_t> data) { return crc32_finish(crc32_update(kCrc32Start, data)); }

uint32_t crc32(std::string_view text) { return crc32(util::as_bytes(text)); }

std::string_view crc32_path_name(Crc32Path path) {
  switch (path) {
    case Crc32Path::Table:
      return "table";
    case Crc32Path::CarrylessMultiply:
      return "carryless_multiply";
  }
  return "unknown";
}

bool crc32_path_supported(Crc32Path path) {
  return path == Crc32Path::Table || (path == Crc32Path::CarrylessMultiply && carryless_multiply_supported());
}

Crc32Path crc32_path() { return chosen_path.current(fastest_path); }

bool set_crc32_path(Crc32Path path) {
  if (!crc32_path_supported(path)) return false;
  chosen_path.hold(path);
  return true;
}

}  // namespace tavrin::crypto
