// Bytes as lowercase hexadecimal text, two digits per byte, high nibble
// first, as digests and identifiers are written. `write_lower_hex` fills a
// caller's buffer (a secret buffer, say) without allocating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tavrin::crypto {

std::string to_lower_hex(std::span<const uint8_t> data);

// Writes the digits of as many whole bytes as `out` holds; returns the count
// of characters written (twice the bytes when `out` is large enough).
size_t write_lower_hex(std::span<const uint8_t> data, std::span<char> out);

}  // namespace tavrin::crypto
