// Small text helpers of the XML reader: ASCII white space as tags and
// trimming use it, and the local part of a name.
#pragma once

#include <string_view>

namespace tavrin::xml {

// ASCII white space of tags and trimming: space, TAB, LF, FF, CR.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The text without ASCII white space at either end.
std::string_view trim_ascii_space(std::string_view text);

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

}  // namespace tavrin::xml
