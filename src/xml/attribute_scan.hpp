// The searches of attribute reading, shared by the attribute reader and the
// tokenizer, which reads a plainly written tag's attributes inline on the
// way to its end.
#pragma once

#include <string_view>

#include "util/byte_scan.hpp"
#include "xml/attributes.hpp"
#include "xml/text.hpp"

namespace tavrin::xml {

// The position of the first byte at or after `from` that is not ASCII white
// space, or the text's size. One space is the common separator; a longer run
// (a tag written over several lines) is skipped by a block search.
[[gnu::always_inline]] inline std::size_t skip_attribute_space(std::string_view text, std::size_t i) {
  if (i < text.size() && is_ascii_space(text[i])) {
    ++i;
    if (i < text.size() && is_ascii_space(text[i])) {
      i = util::find_first_byte(text, i, [](__m128i block) {
        return _mm_andnot_si128(util::lanes_equal_to_any(block, ' ', '\t', '\n', '\f', '\r'), _mm_set1_epi8(-1));
      });
    }
  }
  return i;
}

// The position of a value's closing quote, searched from `from` (just past
// its opening quote) in `text`, or the text's size; `plain` tells whether
// the value holds no ampersand and no byte from 0x80. The search also stops
// at those (an ampersand, or a byte's own top bit), so that a value that is
// its own decoded, valid UTF-8 form is known without a second scan.
[[gnu::always_inline]] inline std::size_t find_value_end(std::string_view text, std::size_t from, char quote,
                                                         bool& plain) {
  const __m128i quotes = _mm_set1_epi8(quote);
  std::size_t close = util::find_first_byte(text, from, [quotes](__m128i block) {
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quotes), _mm_cmpeq_epi8(block, _mm_set1_epi8('&'))),
                        block);
  });
  plain = true;
  if (close != text.size() && text[close] != quote) {
    plain = false;
    close = util::find_any_byte(text, close + 1, quote);
  }
  return close;
}

[[gnu::always_inline]] inline std::size_t XmlAttributes::read_plain_tag(std::string_view input, std::size_t from) {
  constexpr std::size_t npos = std::string_view::npos;
  // Positions within the input throughout; entries are stored relative to
  // `from`, where the attribute text starts.
  const char* const data = input.data();
  const std::size_t size = input.size();
  // The count kept apart from the table until the tag's end: a store into
  // the table could otherwise be the count's, which would be read again
  // after every entry.
  std::size_t count = 0;
  count_ = 0;
  stop_.reset();
  std::size_t i = from;
  while (true) {
    i = skip_attribute_space(input, i);
    if (i == size) [[unlikely]] return npos;
    const char c = data[i];
    if (c == '>') {
      text_ = std::string_view(data + from, i - from);
      count_ = count;
      return i;
    }
    if (c == '/') {
      if (i + 1 == size || data[i + 1] != '>') [[unlikely]] return npos;
      text_ = std::string_view(data + from, i - from);
      count_ = count;
      return i + 1;
    }
    if (c == '"' || c == '\'') [[unlikely]] return npos;

    const std::size_t name_at = i;
    std::size_t name_end = i;  // an empty name
    std::size_t equals = i;
    std::size_t local_at = name_at;
    if (c != '=') {
      if (c == ':') local_at = i + 1;
      // A quote or `>` before the `=` is left to the general reading, for
      // which the tag's end comes first. The search stops at the bytes from
      // `:` to `>` (one range compare) and at the quotes; a `;` or `<` it
      // stops at is part of the name.
      const auto name_stop = [&](std::size_t at) {
        return util::find_first_byte(input, at, [](__m128i block) {
          return _mm_or_si128(util::lanes_in_range(block, ':', 5), util::lanes_equal_to_any(block, '"', '\''));
        });
      };
      equals = name_stop(i + 1);
      while (equals != size && (data[equals] == ':' || data[equals] == ';' || data[equals] == '<')) {
        if (data[equals] == ':') local_at = equals + 1;
        equals = name_stop(equals + 1);
      }
      if (equals == size || data[equals] != '=') [[unlikely]] return npos;
      name_end = equals;
      while (name_end > name_at && is_ascii_space(data[name_end - 1])) --name_end;
    }
    i = equals + 1;
    while (i < size && is_ascii_space(data[i])) ++i;
    if (i == size || (data[i] != '"' && data[i] != '\'')) [[unlikely]] return npos;
    bool plain = true;
    const std::size_t close = find_value_end(input, i + 1, data[i], plain);
    if (close == size) [[unlikely]] return npos;
    const std::size_t value_at = i + 1;
    const std::size_t value_size = close - value_at;
    if (value_size > kMaxAttributeValue) [[unlikely]] return npos;
    entries_[count++] = Entry{local_at - from, name_end - local_at, value_at - from, value_size, plain};
    if (count == kMaxAttributesExamined) [[unlikely]] return npos;
    i = close + 1;
  }
}

[[gnu::always_inline]] inline const XmlAttributes::Entry* XmlAttributes::entry(std::string_view wanted) const {
  // Names are nearly always written as asked for: a name of the wanted
  // length is settled by one compare of whole words, and only one written
  // otherwise that may be it leaves the rest of the search to the
  // case-blind compare, so that this loop calls nothing. A name whose first
  // bytes differ in more than the bit of an ASCII letter's case is not it.
  for (std::size_t i = 0; i < count_; ++i) {
    const Entry& candidate = entries_[i];
    if (candidate.name_size != wanted.size()) continue;
    const char* name = text_.data() + candidate.name_at;
    if (same_bytes(name, wanted.data(), wanted.size())) return &candidate;
    if (!wanted.empty() && ((name[0] ^ wanted[0]) & ~0x20) != 0) continue;
    return entry_ignoring_case(wanted, i);
  }
  return nullptr;
}

[[gnu::always_inline]] inline bool XmlAttributes::plain_view(std::string_view wanted,
                                                          std::optional<std::string_view>& out) const {
  const Entry* found = entry(wanted);
  if (found == nullptr) {
    if (stop_) [[unlikely]] return false;
    out.reset();
    return true;
  }
  if (!found->plain) [[unlikely]] return false;
  out = value_of(*found);
  return true;
}

}  // namespace tavrin::xml
