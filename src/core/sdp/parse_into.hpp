// sdp_parse_into: the description parser reading into a description the
// caller already holds, so that one kept inside a larger record is filled
// where it stays and never moved.
#pragma once

#include <expected>
#include <string_view>

#include "core/sdp/parser.hpp"

namespace tavrin::sdp {

// Reads the text as sdp_parse does, into `out`, which must be as a new
// SessionDescription. After a failure `out` holds part of the text and is
// fit only to be dropped.
std::expected<void, SdpError> sdp_parse_into(std::string_view text, const SdpLimits& limits,
                                             SessionDescription& out);

}  // namespace tavrin::sdp
