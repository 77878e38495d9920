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

}  // namespace tavrin::sip
