// CRC-32 (ISO-HDLC) by "slicing by 8": eight constant 256-entry tables let the
// loop fold eight message bytes into the register per step instead of one,
// which cuts the chain of dependent table look-ups that bounds the bytewise
// form. Table 0 is the classic bytewise table; table k gives the register
// effect of a byte followed by k zero bytes. Tails under eight bytes take the
// bytewise step.
#include "crypto/crc32.hpp"

#include <array>

#include "util/bytes.hpp"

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

}  // namespace

uint32_t crc32_update(uint32_t reg, std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t left = data.size();
  const auto& t = kTables;
  while (left >= 8) {
    const uint32_t low = load_le32(p) ^ reg;
    const uint32_t high = load_le32(p + 4);
    reg = t[7][low & 0xff] ^ t[6][(low >> 8) & 0xff] ^ t[5][(low >> 16) & 0xff] ^ t[4][low >> 24] ^
          t[3][high & 0xff] ^ t[2][(high >> 8) & 0xff] ^ t[1][(high >> 16) & 0xff] ^ t[0][high >> 24];
    p += 8;
    left -= 8;
  }
  for (; left > 0; --left, ++p) reg = t[0][(reg ^ *p) & 0xff] ^ (reg >> 8);
  return reg;
}

uint32_t crc32(std::span<const uint8_t> data) { return crc32_finish(crc32_update(kCrc32Start, data)); }

uint32_t crc32(std::string_view text) { return crc32(util::as_bytes(text)); }

}  // namespace tavrin::crypto
