// Lower-case hexadecimal text of bytes, for comparing keys in the caller
// identity tests: the library's own writer, under the tests' short name.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "crypto/hex.hpp"

namespace tavrin::stir::test_support {

inline std::string hex(std::span<const uint8_t> bytes) { return crypto::to_lower_hex(bytes); }

}  // namespace tavrin::stir::test_support
