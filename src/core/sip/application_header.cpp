// The guard on header fields an application adds to outgoing messages.
#include <algorithm>

#include "core/sip/request_check.hpp"

namespace tavrin::sip {
namespace {

constexpr HeaderKind::Known kStackOwned[] = {
    HeaderKind::CallId, HeaderKind::Contact, HeaderKind::ContentLength, HeaderKind::ContentType,
    HeaderKind::CSeq,   HeaderKind::From,    HeaderKind::MaxForwards,   HeaderKind::RecordRoute,
    HeaderKind::Route,  HeaderKind::To,      HeaderKind::Via,
};

}  // namespace

bool is_stack_owned_header(const HeaderKind& kind) {
  if (kind.is_other()) return false;
  return std::find(std::begin(kStackOwned), std::end(kStackOwned), kind.known()) != std::end(kStackOwned);
}

std::expected<ApplicationHeader, BuildError> check_application_header(std::string_view name, std::string_view value) {
  auto kind = header_kind_from_name(name);
  if (!kind) return std::unexpected(BuildError::illegal_value("a header field name is a token"));
  if (is_stack_owned_header(*kind)) return std::unexpected(BuildError::owned_field(kind->name()));
  return ApplicationHeader{*kind, value};
}

}  // namespace tavrin::sip
