// CRC-32 of ISO-HDLC (IEEE 802.3), as STUN's FINGERPRINT uses it: reflected
// polynomial 0xEDB88320, register started at all ones, final value
// complemented. The register form lets a caller feed a message in pieces
// (say a header with an adjusted length, then the rest) without copying it:
//   uint32_t reg = kCrc32Start;
//   reg = crc32_update(reg, first);  reg = crc32_update(reg, rest);
//   uint32_t crc = crc32_finish(reg);
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tavrin::crypto {

inline constexpr uint32_t kCrc32Start = 0xffffffff;

uint32_t crc32_update(uint32_t reg, std::span<const uint8_t> data);
inline uint32_t crc32_finish(uint32_t reg) { return ~reg; }

uint32_t crc32(std::span<const uint8_t> data);
uint32_t crc32(std::string_view text);

}  // namespace tavrin::crypto
