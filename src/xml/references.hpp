// Reference decoding: the five predefined entities and character references.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "xml/error.hpp"

namespace tavrin::xml {

// Reference decoding takes at most this many bytes.
inline constexpr std::size_t kMaxReferenceInput = 1024;

// An owned copy of a raw text run or attribute value with `&lt;`, `&gt;`,
// `&amp;`, `&apos;`, `&quot;`, `&#N;` and `&#xH;` replaced. The result is not
// checked as UTF-8 (the raw bytes around references are copied as they are).
std::expected<std::string, XmlError> decode_xml_references(std::string_view raw);

// decode_xml_references appending to `out`; on an error, `out` may hold part
// of the decoded text.
std::expected<void, XmlError> append_decoded_xml_references(std::string_view raw, std::string& out);

// The decoded text as a view into `out`: `raw` itself when it holds no
// reference, else the decoded text, written over `scratch`. Fails as
// decode_xml_references (`out` then unspecified). The view comes back
// through `out` rather than inside the result: GCC 12 at -O2 and above has
// been seen to lose a view returned inside an expected whose error also
// holds a view.
std::expected<void, XmlError> decode_xml_references_view(std::string_view raw, std::string& scratch,
                                                         std::string_view& out);

}  // namespace tavrin::xml
