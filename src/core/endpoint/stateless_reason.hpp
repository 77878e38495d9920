// The status and reason phrase of the stateless answer to a message that does
// not parse: 400 with a phrase naming the fault, or 513 for a message over the
// size limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/sip/framing_error.hpp"

namespace tavrin::endpoint {

struct StatelessReason {
  uint16_t status = 400;
  std::string reason;
};

// `bytes` are the refused message's, for the header name of a value that is
// too long (the name as written; "Header" when it is empty, over 64 bytes,
// not a token or not UTF-8).
StatelessReason stateless_reason(const sip::FramingError& error, std::string_view bytes);

}  // namespace tavrin::endpoint
