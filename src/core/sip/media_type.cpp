// MediaType parsing and comparison.
#include "core/sip/media_type.hpp"

#include "core/sip/params.hpp"
#include "util/text.hpp"

namespace tavrin::sip {
namespace {

bool holds_whitespace(std::string_view text) {
  for (char c : text) {
    if (is_sip_whitespace(c)) return true;
  }
  return false;
}

}  // namespace

std::expected<MediaType, HeaderError> MediaType::parse(std::string_view text) {
  std::string_view value = split_params(text).value;
  size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::unexpected(HeaderError::malformed("media type has no subtype"));
  std::string_view type = trim(value.substr(0, slash));
  std::string_view subtype = trim(value.substr(slash + 1));
  if (type.empty() || subtype.empty()) return std::unexpected(HeaderError::malformed("media type is type/subtype"));
  if (holds_whitespace(type) || holds_whitespace(subtype)) {
    return std::unexpected(HeaderError::malformed("whitespace inside a media type"));
  }
  return MediaType{type, subtype, text};
}

bool MediaType::matches(std::string_view wanted_type, std::string_view wanted_subtype) const {
  return util::equals_ignore_case(type, wanted_type) && util::equals_ignore_case(subtype, wanted_subtype);
}

std::string_view MediaType::params() const { return split_params(text).params; }

}  // namespace tavrin::sip
