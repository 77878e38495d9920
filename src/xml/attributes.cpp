// Attribute look-up.
#include "xml/attributes.hpp"

#include "util/text.hpp"
#include "xml/attribute_scan.hpp"
#include "xml/references.hpp"
#include "xml/text.hpp"

namespace tavrin::xml {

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

const XmlAttributes::Entry* XmlAttributes::entry_ignoring_case(std::string_view wanted, std::size_t from) const {
  for (std::size_t i = from; i < count_; ++i) {
    const Entry& candidate = entries_[i];
    if (candidate.name_size != wanted.size()) continue;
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
  // A text already held is written over, so that its storage serves again.
  const std::string_view value = value_of(*found);
  if (found->plain) {
    if (out) {
      overwrite_text(*out, value);
    } else {
      out.emplace(value);
    }
    return {};
  }
  std::string& text = out ? *out : out.emplace();
  text.clear();
  if (auto decoded = append_decoded_xml_references(value, text); !decoded) {
    return std::unexpected(decoded.error());
  }
  if (!util::is_utf8(text)) return std::unexpected(XmlError::not_utf8());
  return {};
}

std::expected<void, XmlError> XmlAttributes::view_into(std::string_view wanted, std::string& scratch,
                                                       std::optional<std::string_view>& out) const {
  return view_checked(wanted, scratch, out, false);
}

std::expected<void, XmlError> XmlAttributes::view_utf8_into(std::string_view wanted, std::string& scratch,
                                                            std::optional<std::string_view>& out) const {
  return view_checked(wanted, scratch, out, true);
}

std::expected<void, XmlError> XmlAttributes::view_checked(std::string_view wanted, std::string& scratch,
                                                          std::optional<std::string_view>& out,
                                                          bool decoded_utf8) const {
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
  if (decoded_utf8 && !util::is_utf8(decoded)) return std::unexpected(XmlError::not_utf8());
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
