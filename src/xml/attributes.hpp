// Attribute look-up over the raw attribute text of a tag. The text is scanned
// anew for each look-up, which stops at the wanted name or after 24
// attributes. Names are matched by their local part, ignoring ASCII case.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "xml/error.hpp"

namespace tavrin::xml {

// An attribute value holds at most this many bytes as written.
inline constexpr std::size_t kMaxAttributeValue = 1024;
// One look-up examines at most this many attributes.
inline constexpr std::size_t kMaxAttributesExamined = 24;

// The value of the first attribute whose local name equals `wanted` ignoring
// ASCII case, references decoded, not checked as UTF-8; nothing when absent.
std::expected<std::optional<std::string>, XmlError> find_xml_attribute(std::string_view attributes,
                                                                       std::string_view wanted);

// find_xml_attribute, then the value must be UTF-8 (else NotUtf8).
std::expected<std::optional<std::string>, XmlError> read_xml_attribute(std::string_view attributes,
                                                                       std::string_view wanted);

}  // namespace tavrin::xml
