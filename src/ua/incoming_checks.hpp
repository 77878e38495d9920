// Whether a received request can be handled at all: whether its body may be
// used or ignored (else the 415 to send), and, for a NOTIFY, whether it
// reports on a REFER (RFC 3515) and on which one. The option tags of Require
// are checked by unsupported_option_tags (request_dispatch.hpp). These only
// read the request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/sip/builders.hpp"
#include "core/sip/raw_message.hpp"

namespace tavrin::ua {

// The texts joined by ", "; empty for no text.
std::string join_with_comma(std::span<const std::string> texts);

// None when the body may be used or ignored; else the 415 to answer: with
// Accept-Encoding "identity" for a body that must be understood and has an
// encoding other than identity, with Accept "application/sdp" for one that
// must be understood and is no SDP. A body must be understood when it is
// not empty and its Content-Disposition does not say handling=optional.
std::optional<sip::ResponseBuilder> check_body_disposition(const sip::RawMessage& request);

// Whether the first Content-Disposition has handling=optional (any case).
bool is_handling_optional(const sip::RawMessage& request);

// Whether the first Event field names the refer package (any case).
bool is_refer_event(const sip::RawMessage& request);

// The id parameter of the first Event field: an optional "+" and decimal
// digits up to 4294967295; none for anything else or without one.
std::optional<uint32_t> refer_event_id(const sip::RawMessage& request);

}  // namespace tavrin::ua
