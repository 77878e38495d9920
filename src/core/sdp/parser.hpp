// sdp_parse: application/sdp text into a SessionDescription, within limits.
// Strict about structure (type=value lines in the order of RFC 4566, known
// type letters, numbers that are numbers), lenient about content. Either the
// whole description parses or the first problem is returned with its line.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/sdp/model.hpp"
#include "core/sdp/sdp_error.hpp"

namespace tavrin::sdp {

struct SdpLimits {
  uint32_t max_body = 16384;  // bytes of the whole text
  uint32_t max_line = 2048;  // bytes of one line, without its line ending
  uint16_t max_media = 16;  // m= lines
  uint16_t max_attributes = 256;  // a= lines in the whole description
  // a= lines in the session part or one media section: a browser's video
  // section alone carries 70 to over 100.
  uint16_t max_section_attributes = 256;
  uint16_t max_formats = 64;  // formats on one m= line
};

std::expected<SessionDescription, SdpError> sdp_parse(std::string_view text, const SdpLimits& limits);
std::expected<SessionDescription, SdpError> sdp_parse_default(std::string_view text);

}  // namespace tavrin::sdp
