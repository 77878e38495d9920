// Two URI text functions of caller identity: the absolute-URI test applied to
// certificate URLs and to the Identity field's info parameter, and the
// normalisation of a URI's user or host part for the canonical URI form
// (percent escapes of unreserved characters decoded, other escapes in
// upper-case hexadecimal, everything else in Unicode lower case).
#pragma once

#include <string>
#include <string_view>

namespace tavrin::stir {

// True for a scheme (an ASCII letter, then letters, digits, '+', '-', '.'), a
// ':' and at least one byte after it, with every byte of the text printable
// ASCII and none of '"', '<', '>', '\', '^', '`', '{', '|', '}'. Percent
// escapes are not examined.
bool is_absolute_uri(std::string_view text);

// The text with "%XX" escapes of unreserved bytes decoded and lowered, other
// escapes written with upper-case digits, and every other character in its
// full Unicode lower-case form. Bytes that are not UTF-8 are kept as they are.
std::string normalize_uri_part(std::string_view text);

}  // namespace tavrin::stir
