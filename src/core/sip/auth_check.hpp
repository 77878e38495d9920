// The grammar check of one authentication header value (WWW-Authenticate,
// Proxy-Authenticate, Authorization, Proxy-Authorization) as the inbound
// request check runs it: only the verdict of the auth grammar is kept.
#pragma once

#include <expected>
#include <string_view>

#include "core/sip/header_error.hpp"

namespace tavrin::sip {

// Nothing when the value passes the auth grammar, else its Malformed error.
std::expected<void, HeaderError> check_auth_header(std::string_view value);

// The check of an Authorization or Proxy-Authorization value: the auth
// grammar, or a scheme other than Digest followed by one token68 (RFC 7235
// section 2.1), as in "Bearer mF_9.B5f-4.1JqM". Digest credentials have no
// token68 form (RFC 7616) and keep every refusal of the grammar.
std::expected<void, HeaderError> check_credentials_header(std::string_view value);

}  // namespace tavrin::sip
