// The AgentError values of accounts, registration, location and probes, each
// with its sentence.
#pragma once

#include <string_view>

#include "ua/advertised_contact.hpp"
#include "ua/agent_error.hpp"
#include "ua/header_field_check.hpp"
#include "util/time.hpp"

namespace tavrin::ua::agent_errors {

// "no such account"
AgentError no_such_account();
// "the account has no registrar and never registers"
AgentError no_registrar();
// "cannot send it: {}" with the send error's sentence.
AgentError send(SendErrorKind kind, std::string_view sentence);
// "cannot take the header field: {}"
AgentError header(const HeaderFieldError& error);
// "a registrar keep-alive every {} ms is outside 1 000 to 120 000 ms"
AgentError invalid_keepalive(util::Duration interval);
// "{} is not an address {} can reach this end at: bind to the address of the
// interface that routes to it"
AgentError unreachable_address(const UnreachableContact& unreachable);
// "the account's server has not been located yet: no DNS answer has named an address"
AgentError not_located();
// "not an access token: RFC 6750 section 2.1 allows A-Z a-z 0-9 - . _ ~ + / and '=' padding"
AgentError invalid_access_token();

// The sentence of SendError NeedsStreamTransport.
inline constexpr std::string_view kNeedsStreamTransport = "too large for a datagram and no stream transport is open";

}  // namespace tavrin::ua::agent_errors
