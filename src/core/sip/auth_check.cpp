// The auth grammar's verdict, and the token68 form of credentials.
#include "core/sip/auth_check.hpp"

#include "core/auth/auth_header.hpp"
#include "core/auth/credentials.hpp"
#include "core/sip/lexical.hpp"
#include "util/text.hpp"

namespace tavrin::sip {
namespace {

// A scheme other than Digest, white space, and one token68 (the b64token
// syntax), nothing else.
bool is_token68_form(std::string_view value) {
  std::string_view text = trim(value);
  size_t space = 0;
  while (space < text.size() && !is_sip_whitespace(text[space])) ++space;
  std::string_view scheme = text.substr(0, space);
  if (space == text.size() || !util::is_token(scheme) || util::equals_ignore_case(scheme, "Digest")) return false;
  return auth::is_b64token(trim(text.substr(space)));
}

}  // namespace

std::expected<void, HeaderError> check_auth_header(std::string_view value) {
  auto parsed = auth::parse_auth_header(value);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

std::expected<void, HeaderError> check_credentials_header(std::string_view value) {
  auto parsed = auth::parse_auth_header(value);
  if (!parsed && !is_token68_form(value)) return std::unexpected(parsed.error());
  return {};
}

}  // namespace tavrin::sip
