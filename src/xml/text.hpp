// Small text helpers of the XML reader: ASCII white space as tags and
// trimming use it, and the local part of a name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tavrin::xml {

// ASCII white space of tags and trimming: space, TAB, LF, FF, CR.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The text without ASCII white space at either end. Inline: most texts and
// closing names have none, which two tests settle.
inline std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Whether a raw text or attribute value is already its own decoded, valid
// UTF-8 form: no `&` starts a reference and every byte is ASCII. One scan
// in place of a search for references and a UTF-8 check.
bool is_plain_xml_text(std::string_view raw);

// The part of a name after its last colon (the whole name when it has none).
// Inline: the reader asks for it at every tag.
inline std::string_view local_name(std::string_view name) {
  // Most names have no prefix: one search finds that.
  if (name.find(':') == std::string_view::npos) return name;
  return name.substr(name.rfind(':') + 1);
}

// Whether the `n` bytes at `a` and at `b` are the same. Names and words are
// short: up to sixteen bytes are compared as two overlapping words each way,
// without a library call.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8) {
    uint64_t x[2];
    uint64_t y[2];
    std::memcpy(&x[0], a, 8);
    std::memcpy(&y[0], b, 8);
    std::memcpy(&x[1], a + n - 8, 8);
    std::memcpy(&y[1], b + n - 8, 8);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
  }
  if (n >= 4) {
    uint32_t x[2];
    uint32_t y[2];
    std::memcpy(&x[0], a, 4);
    std::memcpy(&y[0], b, 4);
    std::memcpy(&x[1], a + n - 4, 4);
    std::memcpy(&y[1], b + n - 4, 4);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

namespace detail {

// Sixteen bytes as one word, for the copies of texts up to thirty-two bytes.
struct Bytes16 {
  uint64_t low;
  uint64_t high;
};

// n bytes (from sizeof(Word) to twice that) copied as two overlapping words,
// both read before either is written.
template <class Word>
inline void copy_both_ends(char* to, const char* from, std::size_t n) {
  Word first;
  Word last;
  std::memcpy(&first, from, sizeof(Word));
  std::memcpy(&last, from + n - sizeof(Word), sizeof(Word));
  std::memcpy(to, &first, sizeof(Word));
  std::memcpy(to + n - sizeof(Word), &last, sizeof(Word));
}

}  // namespace detail

// `out` set to `text` over the storage it holds. The texts a reader writes
// over are most often the same length as before (the same dialog's ids,
// tags and addresses again): those are copied straight in, up to sixteen
// bytes as two overlapping words each way and up to thirty-two as two
// overlapping pairs of words (both read before either is written, so a
// `text` within `out` is copied right too), without the general
// assignment's checks and calls.
inline void overwrite_text(std::string& out, std::string_view text) {
  const std::size_t n = text.size();
  if (out.size() != n) {
    out.assign(text);
    return;
  }
  char* to = out.data();
  const char* from = text.data();
  if (n > 32) {
    std::memmove(to, from, n);
  } else if (n > 16) {
    detail::copy_both_ends<detail::Bytes16>(to, from, n);
  } else if (n >= 8) {
    detail::copy_both_ends<uint64_t>(to, from, n);
  } else if (n >= 4) {
    detail::copy_both_ends<uint32_t>(to, from, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

// Whether `text` is byte for byte the literal `word`.
template <std::size_t N>
inline bool is_word(std::string_view text, const char (&word)[N]) {
  return text.size() == N - 1 && same_bytes(text.data(), word, N - 1);
}

// Whether two texts are the same bytes.
inline bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
}

}  // namespace tavrin::xml
