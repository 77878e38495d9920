// CRC-32 (ISO-HDLC) over a constant 256-entry table.
#include "crypto/crc32.hpp"

#include <array>

#include "util/bytes.hpp"

namespace tavrin::crypto {
namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) != 0 ? (value >> 1) ^ 0xedb88320u : value >> 1;
    table[i] = value;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

}  // namespace

uint32_t crc32_update(uint32_t reg, std::span<const uint8_t> data) {
  for (const uint8_t byte : data) reg = kTable[(reg ^ byte) & 0xff] ^ (reg >> 8);
  return reg;
}

uint32_t crc32(std::span<const uint8_t> data) { return crc32_finish(crc32_update(kCrc32Start, data)); }

uint32_t crc32(std::string_view text) { return crc32(util::as_bytes(text)); }

}  // namespace tavrin::crypto
