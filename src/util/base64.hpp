// Base64 of RFC 4648: the standard and URL-safe alphabets, encoders with and
// without padding, and strict decoders (no whitespace, no stray padding, the
// bits left over at the end must be zero). Decoded bytes go into a
// SecretBuffer, since they are often keys; a failed decode wipes what it wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/secret.hpp"

namespace tavrin::util {

enum class Base64Alphabet : uint8_t { Standard, UrlSafe };

// The value 0..63 of one character in the alphabet, or none ('=' has none).
std::optional<uint8_t> base64_standard_value(char c);
std::optional<uint8_t> base64url_value(char c);

// Standard alphabet with '=' padding to a multiple of four characters.
std::string base64_encode(std::span<const uint8_t> bytes);
// URL-safe alphabet, no padding.
std::string base64url_encode(std::span<const uint8_t> bytes);

// Strict decode of a text without padding.
std::optional<SecretBuffer> base64_decode_with(std::string_view text, Base64Alphabet alphabet);
// URL-safe, no padding accepted.
std::optional<SecretBuffer> base64url_decode(std::string_view text);
// Standard alphabet; the length must be a multiple of four, with one or two
// trailing '=' removed before the strict decode. An empty text decodes to nothing.
std::optional<SecretBuffer> base64_decode_padded(std::string_view text);

}  // namespace tavrin::util
