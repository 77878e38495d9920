// Attribute look-up.
#include "xml/attributes.hpp"

#include "util/byte_scan.hpp"
#include "util/text.hpp"
#include "xml/references.hpp"
#include "xml/text.hpp"

namespace tavrin::xml {

namespace {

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

}  // namespace

std::size_t XmlAttributes::read_plain_tag(std::string_view input, std::size_t from) {
  constexpr std::size_t npos = std::string_view::npos;
  // Positions within the input throughout; entries are stored relative to
  // `from`, where the attribute text starts.
  const char* const data = input.data();
  const std::size_t size = input.size();
  count_ = 0;
  stop_.reset();
  std::size_t i = from;
  while (true) {
    i = skip_attribute_space(input, i);
    if (i == size) return npos;
    const char c = data[i];
    if (c == '>') {
      text_ = input.substr(from, i - from);
      return i;
    }
    if (c == '/') {
      if (i + 1 == size || data[i + 1] != '>') return npos;
      text_ = input.substr(from, i - from);
      return i + 1;
    }
    if (c == '"' || c == '\'') return npos;

    const std::size_t name_at = i;
    std::size_t name_end = i;  // an empty name
    std::size_t equals = i;
    std::size_t local_at = name_at;
    if (c != '=') {
      if (c == ':') local_at = i + 1;
      // A quote or `>` before the `=` is left to the general reading, for
      // which the tag's end comes first.
      equals = util::find_any_byte(input, i + 1, '=', ':', '"', '\'', '>');
      while (equals != size && data[equals] == ':') {
        local_at = equals + 1;
        equals = util::find_any_byte(input, equals + 1, '=', ':', '"', '\'', '>');
      }
      if (equals == size || data[equals] != '=') return npos;
      name_end = equals;
      while (name_end > name_at && is_ascii_space(data[name_end - 1])) --name_end;
    }
    i = equals + 1;
    while (i < size && is_ascii_space(data[i])) ++i;
    if (i == size || (data[i] != '"' && data[i] != '\'')) return npos;
    bool plain = true;
    const std::size_t close = find_value_end(input, i + 1, data[i], plain);
    if (close == size) return npos;
    const std::size_t value_at = i + 1;
    const std::size_t value_size = close - value_at;
    if (value_size > kMaxAttributeValue) return npos;
    entries_[count_++] = Entry{local_at - from, name_end - local_at, value_at - from, value_size, plain};
    if (count_ == kMaxAttributesExamined) return npos;
    i = close + 1;
  }
}

void XmlAttributes::assign(std::string_view attributes) {
  text_ = attributes;
  count_ = 0;
  stop_.reset();
  // Positions within the text throughout: no slice is made until an entry
  // is stored.
  const char* const data = attributes.data();
  const std::size_t size = attributes.size();
  std::size_t i = 0;
  while (true) {
    i = skip_attribute_space(attributes, i);
    if (i == size) return;

    const std::size_t name_at = i;
    std::size_t name_end = i;  // an empty name, within the text
    std::size_t equals = i;
    // Where the local part of the name starts: after the last colon met on
    // the way to the `=`, which the same search finds.
    std::size_t local_at = name_at;
    if (data[i] != '=') {
      if (data[i] == ':') local_at = i + 1;
      // Inline block searches: names and values are too short to pay for a
      // library call.
      equals = util::find_any_byte(attributes, i + 1, '=', ':');
      while (equals != size && data[equals] == ':') {
        local_at = equals + 1;
        equals = util::find_any_byte(attributes, equals + 1, '=', ':');
      }
      if (equals == size) {
        stop_ = XmlError::malformed("attribute without a value");
        return;
      }
      name_end = equals;
      while (name_end > name_at && is_ascii_space(data[name_end - 1])) --name_end;
    }
    i = equals + 1;
    while (i < size && is_ascii_space(data[i])) ++i;
    if (i == size || (data[i] != '"' && data[i] != '\'')) {
      stop_ = XmlError::malformed("attribute value is not quoted");
      return;
    }
    bool plain = true;
    const std::size_t close = find_value_end(attributes, i + 1, data[i], plain);
    if (close == size) {
      stop_ = XmlError::malformed("attribute value never closes");
      return;
    }
    const std::size_t value_at = i + 1;
    const std::size_t value_size = close - value_at;
    if (value_size > kMaxAttributeValue) {
      stop_ = XmlError::too_large("attribute value");
      return;
    }
    i = close + 1;
    entries_[count_++] = Entry{local_at, name_end - local_at, value_at, value_size, plain};
    if (count_ == kMaxAttributesExamined) {
      // A look-up that examined them all without a match goes no further.
      stop_ = XmlError::too_large("attribute count");
      return;
    }
  }
}

const XmlAttributes::Entry* XmlAttributes::entry(std::string_view wanted) const {
  for (std::size_t i = 0; i < count_; ++i) {
    const Entry& candidate = entries_[i];
    if (candidate.name_size != wanted.size()) continue;
    // Names are nearly always written as asked for: one compare of whole
    // words settles those before the case-blind one.
    const char* name = text_.data() + candidate.name_at;
    if (same_bytes(name, wanted.data(), wanted.size()) ||
        util::equals_ignore_case(std::string_view(name, candidate.name_size), wanted)) {
      return &candidate;
    }
  }
  return nullptr;
}

std::expected<std::optional<std::string>, XmlError> XmlAttributes::find(std::string_view wanted) const {
  const Entry* found = entry(wanted);
  if (found == nullptr) {
    if (stop_) return std::unexpected(*stop_);
    return std::nullopt;
  }
  const std::string_view value = value_of(*found);
  if (found->plain) return std::optional<std::string>(std::in_place, value);
  auto decoded = decode_xml_references(value);
  if (!decoded) return std::unexpected(decoded.error());
  return std::optional<std::string>(std::move(*decoded));
}

std::expected<void, XmlError> XmlAttributes::read_into(std::string_view wanted, std::optional<std::string>& out) const {
  const Entry* found = entry(wanted);
  if (found == nullptr) {
    out.reset();
    if (stop_) return std::unexpected(*stop_);
    return {};
  }
  const std::string_view value = value_of(*found);
  if (found->plain) {
    out.emplace(value);
    return {};
  }
  std::string& text = out.emplace();
  if (auto decoded = append_decoded_xml_references(value, text); !decoded) {
    return std::unexpected(decoded.error());
  }
  if (!util::is_utf8(text)) return std::unexpected(XmlError::not_utf8());
  return {};
}

std::expected<void, XmlError> XmlAttributes::view_into(std::string_view wanted, std::string& scratch,
                                                       std::optional<std::string_view>& out) const {
  out.reset();
  const Entry* found = entry(wanted);
  if (found == nullptr) {
    if (stop_) return std::unexpected(*stop_);
    return {};
  }
  const std::string_view value = value_of(*found);
  if (found->plain) {
    out = value;
    return {};
  }
  std::string_view decoded;
  if (auto read = decode_xml_references_view(value, scratch, decoded); !read) return std::unexpected(read.error());
  out = decoded;
  return {};
}

std::expected<std::optional<std::string>, XmlError> XmlAttributes::read(std::string_view wanted) const {
  auto value = find(wanted);
  if (value && *value && !util::is_utf8(**value)) return std::unexpected(XmlError::not_utf8());
  return value;
}

std::expected<std::optional<std::string>, XmlError> find_xml_attribute(std::string_view attributes,
                                                                       std::string_view wanted) {
  return XmlAttributes(attributes).find(wanted);
}

std::expected<std::optional<std::string>, XmlError> read_xml_attribute(std::string_view attributes,
                                                                       std::string_view wanted) {
  return XmlAttributes(attributes).read(wanted);
}

}  // namespace tavrin::xml
