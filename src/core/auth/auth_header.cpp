// The authentication header grammar and the parameter look-up.
#include "core/auth/auth_header.hpp"

#include "core/sip/lexical.hpp"
#include "core/sip/params.hpp"
#include "util/byte_scan.hpp"
#include "util/text.hpp"

namespace tavrin::auth {
namespace {

std::unexpected<sip::HeaderError> malformed(const char* fault) {
  return std::unexpected(sip::HeaderError::malformed(fault));
}

// Whether the parameter text is name=value elements with nothing the
// element-wise reader could refuse, read in one pass: each a token name, then
// an empty, token or quoted-string value, white space (folds included) around
// the `=` and the commas, which that reader trims. Anything else (an empty
// element, a stray quote or angle bracket) gives false, and the element-wise
// reader decides and names the fault.
bool is_plain_parameter_list(std::string_view params) {
  const size_t size = params.size();
  size_t i = 0;
  for (;;) {
    while (i < size && sip::is_sip_whitespace(params[i])) ++i;
    const size_t name = i;
    while (i < size && util::is_token_char(params[i])) ++i;
    if (i == name) return false;
    while (i < size && sip::is_sip_whitespace(params[i])) ++i;
    if (i == size || params[i] != '=') return false;
    ++i;
    while (i < size && sip::is_sip_whitespace(params[i])) ++i;
    if (i < size && params[i] == '"') {
      i = sip::quoted_string_end(params, i);
      if (i == std::string_view::npos) return false;
    } else {
      while (i < size && util::is_token_char(params[i])) ++i;
    }
    while (i < size && sip::is_sip_whitespace(params[i])) ++i;
    if (i == size) return true;
    if (params[i] != ',') return false;
    ++i;
  }
}

}  // namespace

std::expected<AuthHeader, sip::HeaderError> parse_auth_header(std::string_view value) {
  std::string_view text = sip::trim(value);
  if (text.empty()) return malformed(kNoParameterAfterScheme);
  size_t space = 0;
  while (space < text.size() && !sip::is_sip_whitespace(text[space])) ++space;
  if (space == text.size()) return malformed(kNoParameterAfterScheme);
  std::string_view scheme = text.substr(0, space);
  if (!util::is_token(scheme)) return malformed(kSchemeIsToken);
  std::string_view params = sip::trim(text.substr(space));
  if (params.empty()) return malformed(kSchemeWithoutParameters);
  if (is_plain_parameter_list(params)) return AuthHeader{scheme, params};

  sip::CommaSplitter elements(params);
  while (auto element = elements.split_next()) {
    const size_t equals = util::find_any_byte(*element, 0, '=');
    if (equals >= element->size()) return malformed(kParameterNeedsValue);
    if (!util::is_token(sip::trim(element->substr(0, equals)))) return malformed(kParameterNameIsToken);
    std::string_view param_value = sip::trim(element->substr(equals + 1));
    if (!param_value.empty() && !util::is_token(param_value) && !sip::is_quoted_string(param_value)) {
      return malformed(kParameterValueForm);
    }
  }
  return AuthHeader{scheme, params};
}

std::optional<std::string_view> auth_param(std::string_view params, std::string_view name) {
  sip::CommaSplitter elements(params);
  while (auto element = elements.split_next()) {
    size_t equals = element->find('=');
    std::string_view element_name = sip::trim(element->substr(0, equals));
    if (!util::equals_ignore_case(element_name, name)) continue;
    if (equals == std::string_view::npos) return std::string_view{};
    return sip::trim(element->substr(equals + 1));
  }
  return std::nullopt;
}

}  // namespace tavrin::auth
