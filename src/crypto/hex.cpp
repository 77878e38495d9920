// Lowercase hexadecimal text of bytes.
#include "crypto/hex.hpp"

namespace tavrin::crypto {
namespace {
constexpr char kDigits[] = "0123456789abcdef";
}

size_t write_lower_hex(std::span<const uint8_t> data, std::span<char> out) {
  const size_t bytes = data.size() < out.size() / 2 ? data.size() : out.size() / 2;
  for (size_t i = 0; i < bytes; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return 2 * bytes;
}

std::string to_lower_hex(std::span<const uint8_t> data) {
  std::string text(2 * data.size(), '\0');
  write_lower_hex(data, text);
  return text;
}

}  // namespace tavrin::crypto
