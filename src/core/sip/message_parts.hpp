// The pieces a parsed SIP message is made of: HeaderField, one header line as
// four 32-bit offsets into the message's bytes, and MessageKind, the parts of
// the start line (a request's method and Request-URI, or a response's status
// and reason phrase).
#pragma once

#include <cstdint>

#include "core/sip/method.hpp"
#include "core/sip/span.hpp"

namespace tavrin::sip {

// One header field. The name is as written (full or compact form, the
// sender's letter case) without the whitespace before the colon; the value
// runs from after the colon to the end of the field's last continuation line,
// trimmed of space, tab, CR and LF at both ends, with any line folding still
// in the bytes.
struct HeaderField {
  uint32_t name_start = 0;
  uint32_t name_end = 0;
  uint32_t value_start = 0;
  uint32_t value_end = 0;

  constexpr Span name() const { return {name_start, name_end}; }
  constexpr Span value() const { return {value_start, value_end}; }
  friend constexpr bool operator==(const HeaderField&, const HeaderField&) = default;
};

// The start line: a request with the spans of its method and Request-URI, or
// a response with its status and the span of its reason phrase (empty when
// the status line has none).
struct MessageKind {
  enum Tag : uint8_t { Request, Response };

  Tag tag = Request;
  Span method;        // requests only
  Span request_uri;   // requests only
  StatusCode status;  // responses only
  Span reason;        // responses only

  static constexpr MessageKind request(Span method, Span request_uri) {
    return MessageKind{Request, method, request_uri, {}, {}};
  }
  static constexpr MessageKind response(StatusCode status, Span reason) {
    return MessageKind{Response, {}, {}, status, reason};
  }
  constexpr bool is_request() const { return tag == Request; }
  constexpr bool is_response() const { return tag == Response; }
  friend constexpr bool operator==(const MessageKind&, const MessageKind&) = default;
};

}  // namespace tavrin::sip
