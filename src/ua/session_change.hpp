// What answers to the far end's session changes share: the 500 with a
// random Retry-After of 0 to 10 s while its previous offer still waits
// (RFC 3261 section 14.2), and the 488 whose Warning says the description
// could not be read.
#pragma once

#include <string_view>

#include "core/endpoint/endpoint.hpp"
#include "core/sip/builders.hpp"

namespace tavrin::ua {

inline constexpr std::string_view kUnreadableDescriptionWarning =
    "399 tavrin \"the session description could not be read\"";

// 500 with Retry-After: the leading hex digits of a fresh tag modulo 11.
sip::ResponseBuilder retry_later_response(endpoint::Endpoint& endpoint);
// 488 with the Warning of an unreadable description.
sip::ResponseBuilder unreadable_description_response();

}  // namespace tavrin::ua
