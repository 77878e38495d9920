// The auth grammar's verdict.
#include "core/sip/auth_check.hpp"

#include "core/auth/auth_header.hpp"

namespace tavrin::sip {

std::expected<void, HeaderError> check_auth_header(std::string_view value) {
  auto parsed = auth::parse_auth_header(value);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

}  // namespace tavrin::sip
