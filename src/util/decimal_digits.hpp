// The decimal digits of an unsigned number, for writers that put them down
// themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrin::util {

// Writes the digits of `value` at the end of `digits` (room for any 64-bit
// value) and returns them.
inline std::string_view decimal_digits(uint64_t value, char (&digits)[20]) {
  size_t start = sizeof digits;
  do {
    digits[--start] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return {digits + start, sizeof digits - start};
}

}  // namespace tavrin::util
