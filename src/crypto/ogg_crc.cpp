// The Ogg page checksum, bytewise over a table built from the polynomial.
#include "crypto/ogg_crc.hpp"

#include <array>

namespace tavrin::crypto {
namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i << 24;
    for (int bit = 0; bit < 8; ++bit) value = (value & 0x80000000u) != 0 ? (value << 1) ^ 0x04c11db7u : value << 1;
    table[i] = value;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

}  // namespace

uint32_t ogg_crc32(std::span<const uint8_t> data) {
  uint32_t reg = 0;
  for (const uint8_t byte : data) reg = (reg << 8) ^ kTable[((reg >> 24) ^ byte) & 0xff];
  return reg;
}

}  // namespace tavrin::crypto
