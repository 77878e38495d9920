// Small text helpers every area shares: decimal formatting, a "{}" filler for
// the library's sentences, the UTF-8 check, the quoted form refusal texts use
// when they repeat a caller's text, digits, and the 16-bit sample clamp.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::util {

std::string decimal(uint64_t value);
std::string decimal(int64_t value);
void append_decimal(std::string& out, uint64_t value);
void append_decimal(std::string& out, int64_t value);
// The value of one or more ASCII digits (no sign) that fits in 64 bits.
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

// One argument of format(): text or an integer.
class FormatArg {
 public:
  FormatArg(std::string_view text) : text_(text) {}
  FormatArg(const char* text) : text_(text) {}
  FormatArg(const std::string& text) : text_(text) {}
  FormatArg(unsigned long long v) : number_(v), kind_(Kind::Unsigned) {}
  FormatArg(unsigned long v) : number_(v), kind_(Kind::Unsigned) {}
  FormatArg(unsigned v) : number_(v), kind_(Kind::Unsigned) {}
  FormatArg(unsigned short v) : number_(v), kind_(Kind::Unsigned) {}
  FormatArg(unsigned char v) : number_(v), kind_(Kind::Unsigned) {}
  FormatArg(long long v) : number_(static_cast<uint64_t>(v)), kind_(Kind::Signed) {}
  FormatArg(long v) : number_(static_cast<uint64_t>(v)), kind_(Kind::Signed) {}
  FormatArg(int v) : number_(static_cast<uint64_t>(static_cast<int64_t>(v))), kind_(Kind::Signed) {}
  FormatArg(short v) : number_(static_cast<uint64_t>(static_cast<int64_t>(v))), kind_(Kind::Signed) {}

  void append_to(std::string& out) const;

 private:
  enum class Kind : uint8_t { Text, Unsigned, Signed };
  std::string_view text_;
  uint64_t number_ = 0;
  Kind kind_ = Kind::Text;
};

// Replaces each "{}" of the pattern, left to right, by the next argument.
// Surplus "{}" stay as they are; surplus arguments are ignored.
std::string format(std::string_view pattern, std::initializer_list<FormatArg> args);

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_utf8(std::span<const uint8_t> bytes);
bool is_utf8(std::string_view text);

// The text between double quotes, with `"` and `\` behind a backslash, \t \r \n
// \0 for those controls, and \u{..} for any other control, DEL or byte that is
// not UTF-8 (written \x.. for such a byte).
std::string quoted(std::string_view text);

namespace detail {
// Letters, digits and - . ! % * _ + ` ' ~
constexpr std::array<bool, 256> make_token_table() {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = true;
  for (char c : {'-', '.', '!', '%', '*', '_', '+', '`', '\'', '~'}) table[static_cast<uint8_t>(c)] = true;
  return table;
}
inline constexpr std::array<bool, 256> kTokenChars = make_token_table();
}  // namespace detail

// A character of an RFC 3261 token: letters, digits and - . ! % * _ + ` ' ~
inline bool is_token_char(char c) { return detail::kTokenChars[static_cast<uint8_t>(c)]; }
// A non-empty run of token characters.
inline bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// An ASCII digit 0 to 9.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit in either case, or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A value clamped to the range of a signed 16-bit sample.
constexpr int16_t saturate16(int64_t v) {
  return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// ASCII letter case helpers.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = a[i];
    const char y = b[i];
    if (x == y) continue;
    // Unequal bytes match only as the two cases of one letter.
    const char lower = static_cast<char>(x | 0x20);
    if ((x ^ y) != 0x20 || lower < 'a' || lower > 'z') return false;
  }
  return true;
}
std::string to_ascii_lower(std::string_view text);

}  // namespace tavrin::util
