// Redaction of whole SIP messages for trace lines. The pseudonymising form,
// redact_sip_message, parses the message and writes it again field by field:
// credentials removed, the identities in the start line, From, To, Contact,
// Route, Record-Route and the identity fields pseudonymised, every IP address
// substituted, SDP keys removed and SDP origin user names pseudonymised; a
// message that does not parse gives nothing, so nothing of it is shown. The
// secrets-only form, redact_message_secrets, goes line by line over the bytes
// and removes only credentials and keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/sip/params.hpp"
#include "core/sip/uri.hpp"

namespace tavrin::diag {

class Redactor;

// A URI with its user (or telephone number) pseudonymised, its password
// dropped and its host, parameters and headers passed through the address
// rule. The scheme of sip, sips and tel is written in lower case.
std::string redact_uri(const sip::SipUriView& uri, Redactor& redactor);

// One address element: display name and URI pseudonymised, header parameter
// values through the address rule. An element that does not read stays as
// written, less any URI password.
std::string redact_name_addr(std::string_view element, Redactor& redactor);

// The next element of a Route or Record-Route value, redacted as an address
// when it reads as one in angle brackets; nothing after the last.
std::optional<std::string> redact_route_entry(sip::CommaSplitter& elements, Redactor& redactor);

// The whole message, pseudonymised; nothing when the bytes do not parse as a
// SIP message within the default limits.
std::optional<std::string> redact_sip_message(std::string_view bytes, Redactor& redactor);

// The whole message with credentials and keys removed; names, URIs and
// addresses stay. Never fails; bytes that are not UTF-8 stay as they are.
std::string redact_message_secrets(std::string_view bytes);

}  // namespace tavrin::diag
