// The message-level address readers a dialog needs: the first address of a
// kind, the Contact wildcard rule, the remote target and the Record-Route set.
#include "core/dialog/dialog_error.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/raw_message.hpp"
#include "util/byte_scan.hpp"
#include "util/text.hpp"

namespace tavrin::sip {
namespace {

// The owned URI of an address, as the dialog code keeps it: parse_target()
// of its addr-spec, built from the reading the address made of it.
std::expected<SipUri, dialog::DialogError> owned_uri(const NameAddr& address) {
  auto uri = SipUri::from_reading(address.addr_spec, address.uri);
  if (!uri) return std::unexpected(dialog::DialogError::uri(uri.error()));
  return std::move(*uri);
}

}  // namespace

std::expected<std::optional<NameAddr>, HeaderError> header_name_addr(const RawMessage& message, HeaderKind kind) {
  HeaderElements elements(message, kind);
  auto element = elements.next();
  if (!element) return std::optional<NameAddr>{};
  auto address = parse_name_addr(*element);
  if (!address) return std::unexpected(address.error());
  return std::optional<NameAddr>{*address};
}

std::expected<bool, HeaderError> RawMessage::contact_wildcard() const {
  // Only a value holding a "*" can hold the wildcard: without one, the
  // elements need no split.
  bool star = false;
  FindHeaders fields(*this, HeaderKind::Contact);
  while (auto field = fields.next()) {
    if (util::find_any_byte(field->value, 0, '*') < field->value.size()) {
      star = true;
      break;
    }
  }
  if (!star) return false;
  HeaderElements walk(*this, HeaderKind::Contact);
  size_t count = 0;
  bool wildcard = false;
  while (auto element = walk.next()) {
    ++count;
    if (*element == "*") wildcard = true;
  }
  if (wildcard && count >= 2) return std::unexpected(HeaderError::malformed(kContactWildcardAlone));
  return wildcard;
}

std::expected<std::optional<SipUri>, dialog::DialogError> RawMessage::remote_target() const {
  auto contacts_found = contacts();
  if (!contacts_found) return std::unexpected(dialog::DialogError::field(contacts_found.error()));
  if (contacts_found->wildcard) return std::unexpected(dialog::DialogError(dialog::DialogError::NoRemoteTarget));
  auto element = contacts_found->elements.next();
  if (!element) return std::optional<SipUri>{};
  auto address = parse_name_addr(*element);
  if (!address) return std::unexpected(dialog::DialogError::field(address.error()));
  auto uri = owned_uri(*address);
  if (!uri) return std::unexpected(uri.error());
  return std::optional<SipUri>{std::move(*uri)};
}

std::expected<std::vector<SipUri>, dialog::DialogError> RawMessage::record_route_set() const {
  std::vector<SipUri> routes;
  HeaderElements walk(*this, HeaderKind::RecordRoute);
  while (auto element = walk.next()) {
    auto address = parse_route_entry(*element);
    if (!address) return std::unexpected(dialog::DialogError::field(address.error()));
    auto uri = owned_uri(*address);
    if (!uri) return std::unexpected(uri.error());
    routes.push_back(std::move(*uri));
  }
  return routes;
}

bool has_option_tag(HeaderElements elements, std::string_view tag) {
  while (auto element = elements.next()) {
    if (util::equals_ignore_case(trim(*element), tag)) return true;
  }
  return false;
}

bool offers_100rel(const RawMessage& invite) {
  return has_option_tag(HeaderElements(invite, HeaderKind::Supported), "100rel") ||
         has_option_tag(HeaderElements(invite, HeaderKind::Require), "100rel");
}

}  // namespace tavrin::sip
