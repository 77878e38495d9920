// The check every received request passes before a transaction or dialog
// sees it (validate_request_headers), and the guard on header fields an
// application adds to outgoing messages (check_application_header).
#pragma once

#include <expected>
#include <string_view>

#include "core/sip/build_error.hpp"
#include "core/sip/header_error.hpp"
#include "core/sip/header_kind.hpp"
#include "core/sip/raw_message.hpp"

namespace tavrin::sip {

struct Via;

// The first fault found, and the name of the header it is in: one of
// "Request-URI", "Via", "Call-ID", "CSeq", "From", "To", "Contact", "Route",
// "Record-Route", "WWW-Authenticate", "Proxy-Authenticate", "Authorization",
// "Proxy-Authorization", "Max-Forwards", "Expires", "Content-Length",
// "Content-Type", "Date".
struct RequestFault {
  HeaderError error;
  std::string_view header;

  friend bool operator==(const RequestFault&, const RequestFault&) = default;
};

// Parses every header a SIP core relies on, once, in a fixed order, and gives
// the first fault: the Request-URI (requests only), every Via element,
// Call-ID, CSeq (its method against the start line's), From, To, Contact,
// Route, Record-Route, the four authentication fields, then Max-Forwards,
// Expires, Content-Length, Content-Type and Date when present. Nothing else
// is read.
std::expected<void, RequestFault> validate_request_headers(const RawMessage& message);
// The same check given the request's top Via element read already
// (parse_via of the first Via element, or its error), which it does not
// read again.
std::expected<void, RequestFault> validate_request_headers(const RawMessage& message,
                                                           const std::expected<Via, HeaderError>& top_via);

// The kinds the serialiser writes from its own fields, which an application
// may not set.
bool is_stack_owned_header(const HeaderKind& kind);

// An application's header field accepted for an outgoing message.
struct ApplicationHeader {
  HeaderKind kind;  // an Other kind borrows the name as given
  std::string_view value;
};
// IllegalValue "a header field name is a token" for a name that is not a
// token; OwnedField with the kind's table name for Call-ID, Contact,
// Content-Length, Content-Type, CSeq, From, Max-Forwards, Record-Route,
// Route, To and Via (full or compact name, any case). The value is not
// checked here.
std::expected<ApplicationHeader, BuildError> check_application_header(std::string_view name, std::string_view value);

}  // namespace tavrin::sip
