// Texts of FramingError.
#include "core/sip/framing_error.hpp"

#include "util/text.hpp"

namespace tavrin::sip {

std::string FramingError::text() const {
  switch (kind) {
    case Empty: return "empty message";
    case MalformedStartLine: return util::format("malformed start line at {}", {first});
    case MalformedHeaderLine: return util::format("malformed header line at {}", {first});
    case Unterminated: return "headers are not terminated by an empty line";
    case BodyTruncated: return util::format("Content-Length says {}, {} available", {first, second});
    case ConflictingLength: return util::format("Content-Length given as both {} and {}", {first, second});
    case ValueTooLong: return util::format("header value at {} exceeds {} bytes", {first, second});
    case TooManyHeaders: return util::format("more than {} headers", {first});
    case TooLarge: return util::format("message exceeds {} bytes", {first});
    case NoContentLength: return "no Content-Length on a stream transport";
  }
  return "malformed message";
}

}  // namespace tavrin::sip
