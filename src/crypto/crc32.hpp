// CRC-32 of ISO-HDLC (IEEE 802.3), as STUN's FINGERPRINT uses it: reflected
// polynomial 0xEDB88320, register started at all ones, final value
// complemented. The register form lets a caller feed a message in pieces
// (say a header with an adjusted length, then the rest) without copying it:
//   uint32_t reg = kCrc32Start;
//   reg = crc32_update(reg, first);  reg = crc32_update(reg, rest);
//   uint32_t crc = crc32_finish(reg);
// Two paths compute it: tables, and carry-less multiplication (PCLMULQDQ)
// where the CPU has it, chosen on first use; tests and benchmarks may pin
// either.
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

enum class Crc32Path : uint8_t { Table, CarrylessMultiply };

// The path's name in lower snake case ("table", "carryless_multiply").
std::string_view crc32_path_name(Crc32Path path);
// Whether `path` can run here; the table path always can.
bool crc32_path_supported(Crc32Path path);
// The path in use now.
Crc32Path crc32_path();
// Pins the path for the whole process; both compute the same function.
// Asking for a path this CPU lacks changes nothing and answers false.
bool set_crc32_path(Crc32Path path);

}  // namespace tavrin::crypto
