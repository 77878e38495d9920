// Decimal numbers, ASCII fields and Unicode white space.
#include "core/sdp/lexical.hpp"

namespace tavrin::sdp {

std::string_view AsciiFields::rest() {
  size_t start = 0;
  while (start < rest_.size() && is_ascii_space(rest_[start])) ++start;
  return rest_.substr(start);
}

size_t unicode_space_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  unsigned b0 = byte(pos);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 == 0xC2) {
    unsigned b1 = byte(pos + 1);
    return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
  }
  if (b0 == 0xE1) return byte(pos + 1) == 0x9A && byte(pos + 2) == 0x80 ? 3 : 0;  // U+1680
  if (b0 == 0xE2) {
    unsigned b1 = byte(pos + 1);
    unsigned b2 = byte(pos + 2);
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    return 0;
  }
  if (b0 == 0xE3) return byte(pos + 1) == 0x80 && byte(pos + 2) == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

namespace {
// The byte length of the UTF-8 sequence that starts with this byte (1 for a
// stray continuation byte, so that walking always advances).
size_t sequence_length(unsigned char b) {
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}
}  // namespace

bool is_unicode_blank(std::string_view text) {
  size_t pos = 0;
  while (size_t n = unicode_space_at(text, pos)) pos += n;
  return pos >= text.size();
}

std::vector<std::string_view> unicode_words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    while (size_t n = unicode_space_at(text, pos)) pos += n;
    size_t start = pos;
    while (pos < text.size() && unicode_space_at(text, pos) == 0) {
      pos += sequence_length(static_cast<unsigned char>(text[pos]));
      if (pos > text.size()) pos = text.size();
    }
    if (pos > start) out.push_back(text.substr(start, pos - start));
  }
  return out;
}

bool has_unicode_word(std::string_view text, std::string_view word) {
  for (std::string_view w : unicode_words(text)) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace tavrin::sdp
