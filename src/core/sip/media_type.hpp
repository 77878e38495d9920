// MediaType: a Content-Type value or the type of a multipart body part
// (RFC 3261 section 20.15): type, subtype and the parameters after them.
// Neither part is lowered or checked against the token rule; comparisons
// ignore ASCII letter case.
#pragma once

#include <expected>
#include <string_view>

#include "core/sip/header_error.hpp"

namespace tavrin::sip {

struct MediaType {
  std::string_view type;
  std::string_view subtype;
  std::string_view text;  // the whole value, parameters included

  // Malformed "media type has no subtype", "media type is type/subtype" or
  // "whitespace inside a media type". A second "/" stays in the subtype.
  static std::expected<MediaType, HeaderError> parse(std::string_view text);

  bool matches(std::string_view wanted_type, std::string_view wanted_subtype) const;
  // The parameter text after the first `;`.
  std::string_view params() const;
};

}  // namespace tavrin::sip
