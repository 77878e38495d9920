// Attribute look-up.
#include "xml/attributes.hpp"

#include "util/text.hpp"
#include "xml/references.hpp"
#include "xml/text.hpp"

namespace tavrin::xml {

std::expected<std::optional<std::string>, XmlError> find_xml_attribute(std::string_view attributes,
                                                                       std::string_view wanted) {
  std::string_view rest = attributes;
  for (std::size_t counted = 1;; ++counted) {
    while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;

    std::string_view name;
    std::size_t equals = 0;
    if (rest.front() != '=') {
      equals = rest.find('=', 1);
      if (rest.size() == 1 || equals == std::string_view::npos) {
        return std::unexpected(XmlError::malformed("attribute without a value"));
      }
      name = rest.substr(0, equals);
      while (!name.empty() && is_ascii_space(name.back())) name.remove_suffix(1);
    }
    rest.remove_prefix(equals + 1);
    while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
    if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) {
      return std::unexpected(XmlError::malformed("attribute value is not quoted"));
    }
    const char quote = rest.front();
    const std::size_t close = rest.find(quote, 1);
    if (close == std::string_view::npos) {
      return std::unexpected(XmlError::malformed("attribute value never closes"));
    }
    const std::string_view value = rest.substr(1, close - 1);
    if (value.size() > kMaxAttributeValue) return std::unexpected(XmlError::too_large("attribute value"));
    rest.remove_prefix(close + 1);

    if (util::equals_ignore_case(local_name(name), wanted)) {
      auto decoded = decode_xml_references(value);
      if (!decoded) return std::unexpected(decoded.error());
      return std::optional<std::string>(std::move(*decoded));
    }
    if (counted == kMaxAttributesExamined) return std::unexpected(XmlError::too_large("attribute count"));
  }
}

std::expected<std::optional<std::string>, XmlError> read_xml_attribute(std::string_view attributes,
                                                                       std::string_view wanted) {
  auto value = find_xml_attribute(attributes, wanted);
  if (value && *value && !util::is_utf8(**value)) return std::unexpected(XmlError::not_utf8());
  return value;
}

}  // namespace tavrin::xml
