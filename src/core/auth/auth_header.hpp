// The grammar of the four authentication header fields (WWW-Authenticate,
// Proxy-Authenticate, Authorization, Proxy-Authorization): one field value
// is one auth scheme followed by comma-separated name=value parameters.
// parse_auth_header checks a value and splits off its scheme; auth_param
// looks a parameter up in the parameter text on demand. Both borrow their
// input and allocate nothing.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "core/sip/header_error.hpp"

namespace tavrin::auth {

struct AuthHeader {
  std::string_view scheme;  // a token
  std::string_view params;  // the whole parameter text, trimmed
};

// The grammar's faults, in the order they are tested.
inline constexpr const char* kNoParameterAfterScheme = "auth scheme is not followed by a parameter";
inline constexpr const char* kSchemeIsToken = "auth-scheme is a token";
inline constexpr const char* kSchemeWithoutParameters = "auth scheme with no parameters";
inline constexpr const char* kParameterNeedsValue = "auth parameter needs a value";
inline constexpr const char* kParameterNameIsToken = "auth parameter name is a token";
inline constexpr const char* kParameterValueForm = "auth parameter value is a token or a quoted string";

// Checks one field value; a failure is sip::HeaderError Malformed with one
// of the texts above.
std::expected<AuthHeader, sip::HeaderError> parse_auth_header(std::string_view value);

// The raw value (trimmed, still quoted if it was) of the first parameter
// whose trimmed name equals `name` with ASCII letter case ignored.
std::optional<std::string_view> auth_param(std::string_view params, std::string_view name);

}  // namespace tavrin::auth
