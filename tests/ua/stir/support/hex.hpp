// Lower-case hexadecimal text of bytes, for comparing keys in the caller
// identity tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tavrin::stir::test_support {

inline std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace tavrin::stir::test_support
