// Decimal formatting, the "{}" filler, the UTF-8 check and quoting.
#include "util/text.hpp"

#include <array>

#include "util/byte_scan.hpp"
#include "util/decimal_digits.hpp"
#include "util/unicode.hpp"

namespace tavrin::util {

void append_decimal(std::string& out, uint64_t value) {
  char digits[20];
  out += decimal_digits(value, digits);
}

void append_decimal(std::string& out, int64_t value) {
  if (value < 0) {
    out += '-';
    append_decimal(out, static_cast<uint64_t>(0) - static_cast<uint64_t>(value));
  } else {
    append_decimal(out, static_cast<uint64_t>(value));
  }
}

std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string decimal(uint64_t value) {
  std::string out;
  append_decimal(out, value);
  return out;
}

std::string decimal(int64_t value) {
  std::string out;
  append_decimal(out, value);
  return out;
}

void FormatArg::append_to(std::string& out) const {
  switch (kind_) {
    case Kind::Text: out += text_; break;
    case Kind::Unsigned: append_decimal(out, number_); break;
    case Kind::Signed: append_decimal(out, static_cast<int64_t>(number_)); break;
  }
}

std::string format(std::string_view pattern, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(pattern.size() + 16 * args.size());
  auto next = args.begin();
  size_t i = 0;
  while (i < pattern.size()) {
    if (next != args.end() && pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      next->append_to(out);
      ++next;
      i += 2;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

namespace {

// False for the characters beyond ASCII that do not print: C1 controls, format
// characters (soft hyphen, zero-width and direction marks, bidirectional
// embeddings and isolates, the byte order mark), line and paragraph
// separators, spaces other than U+0020, and private use.
bool prints(uint32_t cp) {
  if (cp < 0x80) return true;
  if (cp <= 0xA0 || cp == 0xAD || cp == 0x061C || cp == 0x1680 || cp == 0x180E) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return false;
  return true;
}

void append_code_point_escape(std::string& out, uint32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    uint32_t digit = (cp >> shift) & 15;
    if (digit != 0 || started || shift == 0) {
      out += kHex[digit];
      started = true;
    }
  }
  out += '}';
}

}  // namespace

bool is_utf8(std::span<const uint8_t> bytes) {
  return is_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool is_utf8(std::string_view text) {
  // Past the leading ASCII sixteen bytes at a time: a lane's top bit marks a byte from 0x80.
  size_t i = find_first_byte(text, 0, [](__m128i block) { return block; });
  while (i < text.size()) {
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
    } else if (!decode_utf8(text, i)) {
      return false;
    }
  }
  return true;
}

std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    uint8_t c = p[i];
    if (c >= 0x80) {
      const size_t start = i;
      auto cp = decode_utf8(text, i);
      if (!cp) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        ++i;
      } else if (prints(*cp)) {
        out.append(text.substr(start, i - start));
      } else {
        append_code_point_escape(out, *cp);
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 16) out += kHex[c >> 4];
          out += kHex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace tavrin::util
