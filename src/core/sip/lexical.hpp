// The small lexical routines SIP header text shares: the whitespace set,
// trimming, unfolding of folded values, unquoting of quoted strings, decimal
// numbers, percent-decoding, and the check of a value about to be written.
// Each returns its input (a borrowed slice) whenever nothing has to change and
// allocates only when it must rewrite bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/text.hpp"

#include "core/sip/header_error.hpp"
#include "core/sip/span.hpp"

namespace tavrin::sip {

// A text that is either borrowed from the input or newly written.
class MaybeOwned {
 public:
  MaybeOwned() = default;
  explicit MaybeOwned(std::string_view borrowed) : view_(borrowed) {}
  explicit MaybeOwned(std::string owned) : owned_(std::move(owned)), is_owned_(true) {}

  std::string_view view() const { return is_owned_ ? std::string_view(owned_) : view_; }
  bool is_owned() const { return is_owned_; }
  std::string into_string() const { return std::string(view()); }

  friend bool operator==(const MaybeOwned& a, std::string_view b) { return a.view() == b; }

 private:
  std::string owned_;
  bool is_owned_ = false;
  std::string_view view_;
};

using util::hex_digit_value;

// Space, tab, CR and LF: the only whitespace of SIP header text.
// Most bytes tested are above the space: one compare settles them.
constexpr bool is_sip_whitespace(char c) {
  constexpr uint64_t kWhitespace = (uint64_t{1} << ' ') | (uint64_t{1} << '\t') | (uint64_t{1} << '\r') | (uint64_t{1} << '\n');
  const auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' && ((kWhitespace >> byte) & 1) != 0;
}

// `text` less space, tab, CR and LF at both ends.
inline std::string_view trim(std::string_view text) {
  size_t start = 0;
  size_t end = text.size();
  while (start < end && is_sip_whitespace(text[start])) ++start;
  while (end > start && is_sip_whitespace(text[end - 1])) --end;
  return text.substr(start, end - start);
}

// The span moved inward over whitespace at both ends; an all-whitespace span
// becomes an empty span at its end.
inline Span trim_span(std::string_view bytes, Span span) {
  if (span.end < span.start || span.end > bytes.size()) return Span{span.end, span.end};
  uint32_t start = span.start;
  uint32_t end = span.end;
  while (start < end && is_sip_whitespace(bytes[start])) ++start;
  while (end > start && is_sip_whitespace(bytes[end - 1])) --end;
  if (start == end) return Span{span.end, span.end};
  return Span{start, end};
}

// The value with each line break (CR LF, or a lone LF) and the spaces and tabs
// directly after it turned into one space, the rule append_unfolded_value
// writes by (a lone CR stays); the value itself when it holds no LF.
MaybeOwned unfold(std::string_view value);

// Trims the value; a quoted string (at least two bytes, a double quote at
// each end) gives its inner bytes with each backslash escape replaced by the
// escaped byte (a backslash that is the last inner byte stays). Any other
// value gives the trimmed text. Most values are not quoted, and those take
// no call.
MaybeOwned unquote_trimmed_quoted(std::string_view text);  // the quoted case
inline MaybeOwned unquote(std::string_view value) {
  const std::string_view text = trim(value);
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return MaybeOwned(text);
  return unquote_trimmed_quoted(text);
}

// Whether the trimmed value is one whole quoted string: it starts with a
// double quote and the first unescaped double quote after it is its last byte.
bool is_quoted_string(std::string_view value);

// Appends the text as a quoted string: between double quotes, with each
// double quote and backslash behind a backslash, so that unquote() gives the
// text back.
void append_quoted(std::string& out, std::string_view text);

// The position just past the double quote that closes the quoted string
// opening at `open` (a backslash escapes the byte after it), or npos when
// none closes it.
size_t quoted_string_end(std::string_view text, size_t open);

// Whether a field name is Content-Length: "l", "L" or "content-length" in any case.
bool is_content_length_name(std::string_view name);

// One or more ASCII digits and nothing else, at most 4294967295.
std::optional<uint32_t> parse_content_length(std::string_view value);

// A trimmed decimal number: how many digits it had and its value when it fits
// in 32 bits. Callers decide what an overlong number means.
struct DecimalU32 {
  size_t digits = 0;
  bool fits = false;
  uint32_t value = 0;  // meaningful only when `fits`
};
// The error text when no digits are found.
inline constexpr const char* kExpectedDigits = "expected digits";
// Gives DecimalU32, or kExpectedDigits when the trimmed text is empty or holds
// a byte that is not a digit.
std::expected<DecimalU32, const char*> parse_decimal_u32(std::string_view text);

// parse_decimal_u32() of a header value, its fault as Malformed.
std::expected<DecimalU32, HeaderError> parse_decimal_value(std::string_view text);

// Exactly two ASCII digits between `least` and `most`, else Malformed with
// "Date has a malformed number" or "Date is out of range".
std::expected<uint8_t, HeaderError> parse_two_digits(std::string_view text, uint8_t least, uint8_t most);

// Splits `text` into whitespace-separated words, filling `words` from the
// front. Gives how many words there were, or words.size() + 1 as soon as
// there are more than fit.
size_t split_words(std::string_view text, std::span<std::string_view> words);

// The position of the first entry equal to `text` byte for byte.
std::optional<size_t> find_in_table(std::span<const std::string_view> table, std::string_view text);

// Bytes with each "%" and two hexadecimal digits replaced by the byte they
// name; any other "%" stays. The input itself when it holds no "%".
MaybeOwned percent_decode(std::string_view bytes);

// The text of the error append_unfolded_value gives.
inline constexpr const char* kValueHoldsLineBreak = "a header value cannot hold CR or LF";
// Appends the value to `out` with each fold (CR LF or LF, then a run of spaces
// and tabs) written as one space. A CR without LF after it, or a line break
// without a space or tab after it, gives kValueHoldsLineBreak; `out` may then
// hold part of the value.
std::expected<void, const char*> append_unfolded_value(std::string_view value, std::string& out);

}  // namespace tavrin::sip
