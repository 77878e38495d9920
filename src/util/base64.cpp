// Base64 encoders and strict decoders.
#include "util/base64.hpp"

namespace tavrin::util {

namespace {
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::optional<uint8_t> common_value(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0' + 52);
  return std::nullopt;
}

std::string encode(std::span<const uint8_t> bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t left = bytes.size() - i;
  if (left == 1) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (left == 2) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}
}  // namespace

std::optional<uint8_t> base64_standard_value(char c) {
  if (c == '+') return 62;
  if (c == '/') return 63;
  return common_value(c);
}

std::optional<uint8_t> base64url_value(char c) {
  if (c == '-') return 62;
  if (c == '_') return 63;
  return common_value(c);
}

std::string base64_encode(std::span<const uint8_t> bytes) { return encode(bytes, kStandard, true); }

std::string base64url_encode(std::span<const uint8_t> bytes) { return encode(bytes, kUrlSafe, false); }

std::optional<SecretBuffer> base64_decode_with(std::string_view text, Base64Alphabet alphabet) {
  if (text.size() % 4 == 1) return std::nullopt;
  auto value = alphabet == Base64Alphabet::Standard ? base64_standard_value : base64url_value;
  SecretBuffer out;  // wipes itself on release, so a refused decode leaves nothing behind
  out.reserve(text.size() / 4 * 3 + 2);
  // The scratch of one group is wiped on every way out, refusals included.
  struct Scratch {
    uint8_t group[4] = {};
    uint8_t bytes[3] = {};
    ~Scratch() {
      wipe(group, sizeof group);
      wipe(bytes, sizeof bytes);
    }
  } scratch;
  uint8_t* group = scratch.group;
  uint8_t* bytes = scratch.bytes;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = text.size() - i < 4 ? text.size() - i : 4;
    for (size_t k = 0; k < n; ++k) {
      auto v = value(text[i + k]);
      if (!v) return std::nullopt;
      group[k] = *v;
    }
    if (n == 2 && (group[1] & 0x0F) != 0) return std::nullopt;
    if (n == 3 && (group[2] & 0x03) != 0) return std::nullopt;
    bytes[0] = static_cast<uint8_t>((group[0] << 2) | (group[1] >> 4));
    bytes[1] = static_cast<uint8_t>(n > 2 ? (group[1] << 4) | (group[2] >> 2) : 0);
    bytes[2] = static_cast<uint8_t>(n > 3 ? (group[2] << 6) | group[3] : 0);
    out.append(std::span<const uint8_t>(bytes, n - 1));
    i += n;
  }
  return out;
}

std::optional<SecretBuffer> base64url_decode(std::string_view text) {
  return base64_decode_with(text, Base64Alphabet::UrlSafe);
}

std::optional<SecretBuffer> base64_decode_padded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.ends_with("==")) {
    text.remove_suffix(2);
  } else if (text.ends_with('=')) {
    text.remove_suffix(1);
  }
  return base64_decode_with(text, Base64Alphabet::Standard);
}

}  // namespace tavrin::util
