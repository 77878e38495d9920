// The scanning routines of MIME multipart bodies: cutting one header field
// off the head of a body part, and finding the next delimiter line. Both read
// in place and return positions and slices of their input; the multipart
// reader turns their failures into its own errors.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

namespace tavrin::sip {

// One field of a part's head.
struct PartField {
  std::string_view name;   // before the first colon: visible ASCII (33 to 126), not empty
  std::string_view value;  // everything after the colon, untrimmed, folds kept
  std::string_view rest;   // the head after the CR LF that ends the field
};

// The texts split_part_field fails with.
inline constexpr const char* kPartFieldWithoutColon = "a field without a colon";
inline constexpr const char* kPartFieldName = "a field name";

// Cuts the first field off `head`. The field ends at the first CR LF not
// followed by a space or tab (or runs to the end of `head` without one).
// Fails with kPartFieldWithoutColon or kPartFieldName.
std::expected<PartField, const char*> split_part_field(std::string_view head);

// A delimiter line found in a body.
struct Delimiter {
  size_t position = 0;  // where the delimiter text starts
  size_t line_end = 0;  // where the CR LF ending its line starts, or the body's end
  bool closing = false; // the delimiter was followed by "--"
};

// From `offset` on, the first place where `delimiter` stands followed by an
// optional "--", any spaces and tabs, and CR LF; a closing delimiter may also
// end at the end of the body. Nothing when there is none.
std::optional<Delimiter> find_delimiter(std::string_view body, size_t offset, std::string_view delimiter);

}  // namespace tavrin::sip
