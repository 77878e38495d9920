// Attribute look-up.
#include "xml/attributes.hpp"

#include "util/byte_scan.hpp"
#include "util/text.hpp"
#include "xml/references.hpp"
#include "xml/text.hpp"

namespace tavrin::xml {

XmlAttributes::XmlAttributes(std::string_view attributes) : text_(attributes) {
  std::string_view rest = attributes;
  while (true) {
    while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) return;

    std::string_view name = rest.substr(0, 0);  // empty, but within the text
    std::size_t equals = 0;
    if (rest.front() != '=') {
      // Inline block searches: names and values are too short to pay for a
      // library call.
      equals = util::find_any_byte(rest, 1, '=');
      if (rest.size() == 1 || equals == rest.size()) {
        stop_ = XmlError::malformed("attribute without a value");
        return;
      }
      name = rest.substr(0, equals);
      while (!name.empty() && is_ascii_space(name.back())) name.remove_suffix(1);
    }
    rest.remove_prefix(equals + 1);
    while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
    if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) {
      stop_ = XmlError::malformed("attribute value is not quoted");
      return;
    }
    const char quote = rest.front();
    const std::size_t close = util::find_any_byte(rest, 1, quote);
    if (close == rest.size()) {
      stop_ = XmlError::malformed("attribute value never closes");
      return;
    }
    const std::string_view value = rest.substr(1, close - 1);
    if (value.size() > kMaxAttributeValue) {
      stop_ = XmlError::too_large("attribute value");
      return;
    }
    rest.remove_prefix(close + 1);
    const std::string_view local = local_name(name);
    entries_[count_++] = Entry{static_cast<std::size_t>(local.data() - attributes.data()), local.size(),
                               static_cast<std::size_t>(value.data() - attributes.data()), value.size()};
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
    // Names are nearly always written as asked for: one byte compare
    // settles those before the case-blind one.
    const std::string_view name(text_.data() + candidate.name_at, candidate.name_size);
    if (name == wanted || util::equals_ignore_case(name, wanted)) return &candidate;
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
  if (is_plain_xml_text(value)) return std::optional<std::string>(std::in_place, value);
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
  if (is_plain_xml_text(value)) {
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
