// The lexical pieces session descriptions are read with: decimal numbers
// (ASCII digits with an optional leading '+', bounded by the field's width,
// leading zeros allowed), fields split at ASCII white space, and Unicode
// white space.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tavrin::sdp {

// The value of a decimal text no greater than max; none for an empty text, a
// lone '+', any other character, or a value above max.
inline std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Nineteen digits stay below 10^19, under 2^64: such a text is read with
  // no check per digit and compared with max once.
  if (text.size() <= 19) {
    uint64_t value = 0;
    for (char c : text) {
      const auto digit = static_cast<unsigned char>(c - '0');
      if (digit > 9) return std::nullopt;
      value = value * 10 + digit;
    }
    if (value > max) return std::nullopt;
    return value;
  }
  // value * 10 + digit stays within max while value is below max / 10, or
  // equal to it with digit at most max % 10: one division for the whole text.
  const uint64_t tens = max / 10;
  const uint64_t last = max % 10;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > tens || (value == tens && digit > last)) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

inline std::optional<uint8_t> parse_payload_type(std::string_view text) {
  auto v = parse_unsigned(text, 255);
  if (!v) return std::nullopt;
  return static_cast<uint8_t>(*v);
}

inline bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The fields of a text split at ASCII white space (space, tab, LF, FF, CR);
// runs count as one separator, and leading and trailing white space is ignored.
class AsciiFields {
 public:
  explicit AsciiFields(std::string_view text) : rest_(text) {}
  // The next field, or none when the text is used up.
  std::optional<std::string_view> next() {
    size_t start = 0;
    while (start < rest_.size() && is_ascii_space(rest_[start])) ++start;
    if (start == rest_.size()) {
      rest_ = {};
      return std::nullopt;
    }
    size_t end = start;
    while (end < rest_.size() && !is_ascii_space(rest_[end])) ++end;
    std::string_view field = rest_.substr(start, end - start);
    rest_.remove_prefix(end);
    return field;
  }
  // Whatever follows the last field handed out, without leading white space.
  std::string_view rest();

 private:
  std::string_view rest_;
};

// The byte length of the Unicode white-space character that starts at pos, or
// 0 when none does. The text is taken to be UTF-8.
size_t unicode_space_at(std::string_view text, size_t pos);
// Whether the text holds nothing but Unicode white space (or nothing at all).
bool is_unicode_blank(std::string_view text);
// The words of the text, split at Unicode white space.
std::vector<std::string_view> unicode_words(std::string_view text);
// Whether one of the words of the text, split at Unicode white space, is word.
bool has_unicode_word(std::string_view text, std::string_view word);

}  // namespace tavrin::sdp
