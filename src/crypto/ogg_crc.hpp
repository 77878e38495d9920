// The CRC-32 of Ogg pages: generator polynomial 0x04C11DB7 taken most
// significant bit first (not reflected, unlike crc32.hpp's), register started
// at 0 and no final complement, one byte a step through a 256-entry table.
#pragma once

#include <cstdint>
#include <span>

namespace tavrin::crypto {

uint32_t ogg_crc32(std::span<const uint8_t> data);

}  // namespace tavrin::crypto
