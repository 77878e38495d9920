// XML writing: the two escapers (character data or attribute values that the
// library's own reader reads back, and the PIDF text escaper) and the line
// writers that put one element per line, indented two spaces a level. A
// writer refuses what XML cannot carry rather than repair it; what it
// appended before refusing stays in the buffer and the caller drops the
// document.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::xml {

// Why a value could not be written: one of "an empty attribute", "a value too
// long to read back", "a control character", "a character XML excludes",
// "a character XML cannot carry" (a string literal).
struct XmlRefusal {
  std::string_view text;
  friend bool operator==(const XmlRefusal&, const XmlRefusal&) = default;
};

using XmlWritten = std::expected<void, XmlRefusal>;

// A name written as it is and a value written escaped.
struct XmlAttribute {
  std::string_view name;
  std::string_view value;
};

// An escaped value never exceeds this many bytes (what the reader reads back).
inline constexpr std::size_t kMaxEscapedValue = 1024;

void push_bytes(std::string& out, std::string_view bytes);

// Appends `text` escaped as character data or as an attribute value, refusing
// controls, U+FFFE and U+FFFF, bytes that are not UTF-8 (as "a character XML
// excludes") and values longer than the reader reads back.
XmlWritten escape_xml(std::string& out, std::string_view text, bool attribute);

// Appends `text` escaped for a PIDF document: TAB and LF kept, CR written as
// "&#13;" (a reader would turn a raw CR into a line feed), markup characters
// escaped, other C0 controls, U+FFFE, U+FFFF and bytes that are not UTF-8
// refused. No length rule.
XmlWritten escape_pidf_text(std::string& out, std::string_view text);

// Indent, `<name`, each attribute as ` name="value"`, `>`.
XmlWritten write_start_tag(std::string& out, std::size_t indent, std::string_view name,
                           std::span<const XmlAttribute> attributes);
// The start tag and a line feed.
XmlWritten write_open_element(std::string& out, std::size_t indent, std::string_view name,
                              std::span<const XmlAttribute> attributes);
// The start tag, the text as character data, the end tag and a line feed.
XmlWritten write_text_element(std::string& out, std::size_t indent, std::string_view name,
                              std::span<const XmlAttribute> attributes, std::string_view text);
// Indent, `</name>` and a line feed.
void write_close_element(std::string& out, std::size_t indent, std::string_view name);

}  // namespace tavrin::xml
