// The XML document reader: a tree of elements built from the tokenizer within
// four limits, and the look-ups over an element's children. Names and
// attribute texts are slices of the input, which must outlive the tree.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xml/error.hpp"

namespace tavrin::xml {

struct XmlLimits {
  std::size_t max_bytes;     // longest input, counted with a byte order mark
  std::size_t max_depth;     // deepest nesting, the root at depth 1
  std::size_t max_elements;  // tokens read; reaching this count refuses
  std::size_t max_text;      // decoded text bytes one element may gather
};

inline constexpr XmlLimits kPidfLimits{65536, 8, 4096, 1024};
inline constexpr XmlLimits kConferenceInfoLimits{262144, 10, 65536, 4096};

struct XmlElement {
  std::string_view name;        // local part of the tag's name
  std::string_view attributes;  // raw attribute text of the tag
  std::string text;             // decoded non-blank runs directly inside, in order; not yet checked as UTF-8
  std::vector<XmlElement> children;
};

// Reads a whole document into its root element.
std::expected<XmlElement, XmlError> read_xml_document(std::string_view input, const XmlLimits& limits);

// The first child whose local name equals `name` byte for byte, or null.
const XmlElement* find_xml_child(const std::vector<XmlElement>& children, std::string_view name);

// The text of the first child named `name`, ASCII white space trimmed,
// checked as UTF-8 (else NotUtf8); nothing when there is no such child.
std::expected<std::optional<std::string>, XmlError> xml_child_text(const std::vector<XmlElement>& children,
                                                                   std::string_view name);

}  // namespace tavrin::xml
