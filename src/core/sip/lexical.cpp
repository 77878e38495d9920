// The shared lexical routines of SIP header text.
#include "core/sip/lexical.hpp"

#include "util/byte_scan.hpp"
#include "util/text.hpp"

namespace tavrin::sip {
namespace {

using util::is_ascii_digit;

}  // namespace

namespace {
// The one folding rule of reading and writing: each line break (CR LF, or a
// lone LF) with the spaces and tabs after it is one space. Strict: a CR
// without LF, or a break with no space or tab after it, is an error; lenient:
// such a CR stays as it is, and such a break is one space all the same.
bool append_unfolded(std::string_view value, std::string& out, bool strict) {
  size_t i = 0;
  while (i < value.size()) {
    // The bytes up to the next CR or LF go as they are, in one append.
    const size_t stop = util::find_any_byte(value, i, '\r', '\n');
    // With no CR or LF left, this copies the rest of the value and the next line ends the loop;
    // the min keeps the length within the value.
    out.append(value.data() + i, std::min(stop, value.size()) - i);
    if (stop >= value.size()) break;
    i = stop;
    const char c = value[i];
    const bool crlf = c == '\r' && i + 1 < value.size() && value[i + 1] == '\n';
    if (c == '\r' && !crlf && strict) return false;
    // Only a lenient call gets here with a lone CR, as strict has already failed on it.
    if (c != '\n' && !crlf) {
      out.push_back(c);
      ++i;
      continue;
    }
    i += crlf ? 2 : 1;
    // Tested before the blanks are skipped, since afterwards a fold and a bare break look alike. A
    // value that ends in a line break fails here too.
    if (strict && (i >= value.size() || (value[i] != ' ' && value[i] != '\t'))) return false;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    // Blanks before the break were already copied, so "a\r\n\t b" gives "a b", but "a \r\n b"
    // keeps two spaces.
    out.push_back(' ');
  }
  return true;
}
}  // namespace

MaybeOwned unfold(std::string_view value) {
  // Looking for LF alone is enough: CR LF contains one, and the lenient rule leaves a lone CR as
  // it is.
  if (value.find('\n') == std::string_view::npos) return MaybeOwned(value);
  std::string out;
  out.reserve(value.size());
  // The result can be ignored because every failing return needs strict.
  append_unfolded(value, out, false);
  return MaybeOwned(std::move(out));
}

// The caller must have checked for two bytes or more with a quote at each end, as unquote() does;
// on a shorter text the size less two would wrap.
MaybeOwned unquote_trimmed_quoted(std::string_view text) {
  std::string_view inner = text.substr(1, text.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return MaybeOwned(inner);
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    // Steps onto the escaped byte, which is then copied without being examined, so a pair of
    // backslashes gives one.
    if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
    out.push_back(inner[i]);
  }
  return MaybeOwned(std::move(out));
}

bool is_quoted_string(std::string_view value) {
  std::string_view text = trim(value);
  if (text.size() < 2 || text.front() != '"') return false;
  // A closing quote before the last byte fails: in "a"b" the string closes at position 3 of 5. An
  // unclosed string gives npos, which never equals the size.
  return quoted_string_end(text, 0) == text.size();
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

size_t quoted_string_end(std::string_view text, size_t open) {
  // A backslash escapes the byte after it; the first other quote closes.
  for (size_t i = util::find_any_byte(text, open + 1, '"', '\\'); i < text.size();
       i = util::find_any_byte(text, i + 2, '"', '\\')) {
    // A backslash falls through to the loop's step of two, past the byte it escapes. For "a\"b"
    // the search stops at 2, resumes at 4, finds the quote at 5 and gives 6.
    if (text[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

bool is_content_length_name(std::string_view name) {
  if (name.size() == 1) return name[0] == 'l' || name[0] == 'L';
  static constexpr std::string_view kName = "content-length";
  if (name.size() != kName.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kName[i]) return false;
  }
  return true;
}

std::optional<uint32_t> parse_content_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  uint64_t number = 0;
  for (char c : value) {
    if (!is_ascii_digit(c)) return std::nullopt;
    number = number * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit number cannot overflow however long the text is.
    if (number > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(number);
}

std::expected<DecimalU32, const char*> parse_decimal_u32(std::string_view text) {
  std::string_view digits = trim(text);
  if (digits.empty()) return std::unexpected(kExpectedDigits);
  DecimalU32 result;
  uint64_t number = 0;
  bool fits = true;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::unexpected(kExpectedDigits);
    // Once the number is too large only the adding stops: later bytes are still checked, so a long
    // run of digits ending in a letter is an error and not an overlong number.
    if (fits) {
      number = number * 10 + static_cast<uint64_t>(c - '0');
      if (number > UINT32_MAX) fits = false;
    }
  }
  result.digits = digits.size();
  result.fits = fits;
  result.value = fits ? static_cast<uint32_t>(number) : 0;
  return result;
}

std::expected<DecimalU32, HeaderError> parse_decimal_value(std::string_view text) {
  auto number = parse_decimal_u32(text);
  if (!number) return std::unexpected(HeaderError::malformed(number.error()));
  return *number;
}

std::expected<uint8_t, HeaderError> parse_two_digits(std::string_view text, uint8_t least, uint8_t most) {
  if (text.size() != 2 || !is_ascii_digit(text[0]) || !is_ascii_digit(text[1])) {
    return std::unexpected(HeaderError::malformed("Date has a malformed number"));
  }
  auto number = static_cast<uint8_t>((text[0] - '0') * 10 + (text[1] - '0'));
  if (number < least || number > most) return std::unexpected(HeaderError::malformed("Date is out of range"));
  return number;
}

size_t split_words(std::string_view text, std::span<std::string_view> words) {
  size_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_sip_whitespace(text[i])) ++i;
    if (i >= text.size()) break;
    size_t start = i;
    while (i < text.size() && !is_sip_whitespace(text[i])) ++i;
    // Reached only when a further word has been found, so trailing whitespace after exactly as
    // many words as fit does not count as too many.
    if (count == words.size()) return count + 1;
    words[count++] = text.substr(start, i - start);
  }
  return count;
}

std::optional<size_t> find_in_table(std::span<const std::string_view> table, std::string_view text) {
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i] == text) return i;
  }
  return std::nullopt;
}

MaybeOwned percent_decode(std::string_view bytes) {
  if (bytes.find('%') == std::string_view::npos) return MaybeOwned(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '%' && i + 2 < bytes.size() && hex_digit_value(bytes[i + 1]) >= 0 && hex_digit_value(bytes[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(bytes[i + 1]) * 16 + hex_digit_value(bytes[i + 2])));
      // Skips both digits, and the decoded byte is not read again: "%2541" becomes "%41", not "A".
      i += 2;
    } else {
      out.push_back(bytes[i]);
    }
  }
  return MaybeOwned(std::move(out));
}

std::expected<void, const char*> append_unfolded_value(std::string_view value, std::string& out) {
  if (!append_unfolded(value, out, true)) return std::unexpected(kValueHoldsLineBreak);
  return {};
}

}  // namespace tavrin::sip
