// ASCII case-insensitive search and lossy UTF-8 reading.
#include "diag/text_scan.hpp"

#include "util/unicode.hpp"

namespace tavrin::diag {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_at(std::string_view text, size_t at, std::string_view lower_needle) {
  for (size_t i = 0; i < lower_needle.size(); ++i) {
    if (lower(text[at + i]) != lower_needle[i]) return false;
  }
  return true;
}

bool in_range(std::string_view text, size_t at, unsigned char least, unsigned char most) {
  if (at >= text.size()) return false;
  auto b = static_cast<unsigned char>(text[at]);
  return b >= least && b <= most;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}  // namespace

size_t find_ignore_case(std::string_view text, std::string_view lower_needle, size_t from) {
  if (lower_needle.empty()) return from <= text.size() ? from : std::string_view::npos;
  if (text.size() < lower_needle.size()) return std::string_view::npos;
  char first = lower_needle[0];
  char first_upper = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 'a' + 'A') : first;
  size_t last = text.size() - lower_needle.size();
  for (size_t at = from; at <= last; ++at) {
    char c = text[at];
    if ((c == first || c == first_upper) && equal_at(text, at, lower_needle)) return at;
  }
  return std::string_view::npos;
}

bool starts_with_ignore_case(std::string_view text, std::string_view lower_needle) {
  return text.size() >= lower_needle.size() && equal_at(text, 0, lower_needle);
}

bool ends_with_ignore_case(std::string_view text, std::string_view lower_needle) {
  return text.size() >= lower_needle.size() && equal_at(text, text.size() - lower_needle.size(), lower_needle);
}

std::string_view line_ending_of(std::string_view line) {
  if (line.ends_with("\r\n")) return line.substr(line.size() - 2);
  if (line.ends_with('\n') || line.ends_with('\r')) return line.substr(line.size() - 1);
  return {};
}

void append_utf8_or_replacement(std::string_view text, size_t& pos, std::string& out) {
  size_t start = pos;
  if (util::decode_utf8(text, pos)) {
    out.append(text.substr(start, pos - start));
    return;
  }
  // The longest start of a well-formed sequence (the Unicode "maximal
  // subpart") becomes one replacement character.
  auto lead = static_cast<unsigned char>(text[start]);
  size_t length = 1;
  size_t continuation = 0;
  unsigned char least = 0x80, most = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    if (lead == 0xE0) least = 0xA0;
    if (lead == 0xED) most = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    if (lead == 0xF0) least = 0x90;
    if (lead == 0xF4) most = 0x8F;
  }
  if (continuation > 0 && in_range(text, start + 1, least, most)) {
    length = 2;
    while (length <= continuation && in_range(text, start + length, 0x80, 0xBF)) ++length;
  }
  out.append(kReplacement);
  pos = start + length;
}

void append_utf8_lossy(std::string_view text, std::string& out) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t ascii = pos;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    out.append(text.substr(pos, ascii - pos));
    pos = ascii;
    if (pos < text.size()) append_utf8_or_replacement(text, pos, out);
  }
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_utf8_lossy(text, out);
  return out;
}

}  // namespace tavrin::diag
