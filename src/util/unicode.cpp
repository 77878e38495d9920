// UTF-8 decoding and encoding, the White_Space class and the full lowercase
// mapping, looked up in the generated tables by binary search.
#include "util/unicode.hpp"

#include <algorithm>
#include <cstdint>

#include "util/unicode_tables.hpp"

namespace tavrin::util {

namespace tables = unicode_tables;

std::string_view unicode_version() { return tables::kUnicodeVersion; }

bool is_white_space(char32_t c) {
  const auto* end = tables::kWhiteSpace + tables::kWhiteSpaceCount;
  const auto* it = std::upper_bound(tables::kWhiteSpace, end, c,
                                    [](char32_t v, const tables::CodeRange& r) { return v < r.first; });
  return it != tables::kWhiteSpace && c <= (it - 1)->last;
}

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return char32_t{lead};
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (b & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  pos += length;
  return value;
}

void append_utf8(char32_t c, std::string& out) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

const tables::LowercaseSpecial* find_special(char32_t c) {
  const auto* end = tables::kLowercaseSpecial + tables::kLowercaseSpecialCount;
  const auto* it = std::lower_bound(tables::kLowercaseSpecial, end, c,
                                    [](const tables::LowercaseSpecial& s, char32_t v) { return s.code < v; });
  return it != end && it->code == c ? it : nullptr;
}

char32_t simple_lowercase(char32_t c) {
  const auto* end = tables::kLowercaseRuns + tables::kLowercaseRunCount;
  const auto* it = std::upper_bound(tables::kLowercaseRuns, end, c,
                                    [](char32_t v, const tables::LowercaseRun& r) { return v < r.first; });
  if (it == tables::kLowercaseRuns) return c;
  const auto& run = *(it - 1);
  const char32_t offset = c - run.first;
  if (offset % run.stride != 0 || offset / run.stride >= run.count) return c;
  return static_cast<char32_t>(static_cast<int64_t>(c) + run.delta);
}

// Calls `emit` with each character of the lowercase form of `c`.
template <typename Emit>
void for_each_lower(char32_t c, Emit emit) {
  if (c < 0x80) {
    emit(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  if (const auto* special = find_special(c)) {
    for (uint8_t i = 0; i < special->length; ++i) emit(special->lower[i]);
    return;
  }
  emit(simple_lowercase(c));
}

}  // namespace

void append_lowercase(char32_t c, std::u32string& out) {
  for_each_lower(c, [&](char32_t l) { out.push_back(l); });
}

void append_lowercase_utf8(char32_t c, std::string& out) {
  for_each_lower(c, [&](char32_t l) { append_utf8(l, out); });
}

std::string to_lowercase_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (const auto c = decode_utf8(text, pos)) {
      append_lowercase_utf8(*c, out);
    } else {
      out.push_back(text[pos]);
      ++pos;
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    const auto c = decode_utf8(text, next);
    if (!c || !is_white_space(*c)) break;
    start = next;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last character.
    std::size_t begin = end - 1;
    while (begin > start && end - begin < 4 && (static_cast<uint8_t>(text[begin]) & 0xC0) == 0x80) --begin;
    std::size_t next = begin;
    const auto c = decode_utf8(text, next);
    if (!c || next != end || !is_white_space(*c)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

}  // namespace tavrin::util
