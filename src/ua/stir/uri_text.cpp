// is_absolute_uri and normalize_uri_part.
#include "ua/stir/uri_text.hpp"

#include <optional>

#include "util/unicode.hpp"
#include "util/text.hpp"

namespace tavrin::stir {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
using util::is_ascii_digit;

std::optional<uint8_t> hex_digit(char c) {
  const int value = util::hex_digit_value(c);
  if (value < 0) return std::nullopt;
  return static_cast<uint8_t>(value);
}

bool is_unreserved(uint8_t c) {
  auto ch = static_cast<char>(c);
  return is_ascii_letter(ch) || is_ascii_digit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~';
}

}  // namespace

bool is_absolute_uri(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) return false;
  if (!is_ascii_letter(text[0])) return false;
  for (char c : text.substr(0, colon)) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  for (char c : text) {
    auto b = static_cast<uint8_t>(c);
    if (b < 0x21 || b > 0x7E) return false;
    switch (c) {
      case '"':
      case '<':
      case '>':
      case '\\':
      case '^':
      case '`':
      case '{':
      case '|':
      case '}':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string normalize_uri_part(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '%' && text.size() - pos >= 3) {
      auto high = hex_digit(text[pos + 1]);
      auto low = hex_digit(text[pos + 2]);
      if (high && low) {
        auto byte = static_cast<uint8_t>((*high << 4) | *low);
        if (is_unreserved(byte)) {
          out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
        } else {
          out += '%';
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        }
        pos += 3;
        continue;
      }
    }
    if (auto c = util::decode_utf8(text, pos)) {
      util::append_lowercase_utf8(*c, out);
    } else {
      out += text[pos++];
    }
  }
  return out;
}

}  // namespace tavrin::stir
