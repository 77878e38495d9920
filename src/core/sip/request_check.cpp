// The inbound request check: every header a SIP core relies on, parsed once,
// in a fixed order; the first fault is the result.
#include "core/sip/request_check.hpp"

#include "core/sip/auth_check.hpp"
#include "core/sip/event_values.hpp"
#include "core/sip/media_type.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/sequence_values.hpp"
#include "core/sip/sip_date.hpp"
#include "core/sip/uri.hpp"
#include "core/sip/via.hpp"

namespace tavrin::sip {
namespace {

std::unexpected<RequestFault> fault(HeaderError error, std::string_view header) {
  return std::unexpected(RequestFault{error, header});
}

template <typename T>
std::expected<void, RequestFault> check(const std::expected<T, HeaderError>& result, std::string_view header) {
  if (!result) return fault(result.error(), header);
  return {};
}

std::expected<void, RequestFault> check_request_uri(const RawMessage& message) {
  auto uri = message.request_uri();
  if (!uri) return {};
  if (!*uri) return fault(HeaderError::malformed("URI"), "Request-URI");
  const SipUriView& view = **uri;
  if (view.sip && !view.sip->headers.empty()) {
    return fault(HeaderError::malformed("a Request-URI carries no headers"), "Request-URI");
  }
  return {};
}

std::expected<void, RequestFault> check_vias(const RawMessage& message) {
  HeaderElements vias(message, HeaderKind::Via);
  bool any = false;
  while (auto element = vias.next()) {
    any = true;
    if (auto via = parse_via(*element); !via) return fault(via.error(), "Via");
  }
  if (!any) return fault(HeaderError::Missing, "Via");
  return {};
}

std::expected<void, RequestFault> check_call_id(const RawMessage& message) {
  auto fields = find_headers(message, HeaderKind::CallId);
  if (!fields.next()) return fault(HeaderError::Missing, "Call-ID");
  if (fields.next()) return fault(HeaderError::UnexpectedRepeat, "Call-ID");
  return {};
}

std::expected<void, RequestFault> check_cseq(const RawMessage& message) {
  auto cseq = message.cseq();
  if (!cseq) return fault(cseq.error(), "CSeq");
  if (message.is_request() && !(cseq->method == *message.request_method())) {
    return fault(HeaderError::malformed("CSeq names a different method than the start line"), "CSeq");
  }
  return {};
}

std::expected<void, RequestFault> check_contacts(const RawMessage& message) {
  auto contacts = message.contacts();
  if (!contacts) return fault(contacts.error(), "Contact");
  if (contacts->wildcard) return {};
  while (auto element = contacts->elements.next()) {
    if (auto address = parse_name_addr(*element); !address) return fault(address.error(), "Contact");
  }
  return {};
}

std::expected<void, RequestFault> check_routes(const RawMessage& message, HeaderKind kind, std::string_view name) {
  HeaderElements routes(message, kind);
  while (auto element = routes.next()) {
    if (auto entry = parse_route_entry(*element); !entry) return fault(entry.error(), name);
  }
  return {};
}

std::expected<void, RequestFault> check_auth(const RawMessage& message, HeaderKind kind, std::string_view name) {
  auto fields = find_headers(message, kind);
  while (auto field = fields.next()) {
    const bool credentials = kind == HeaderKind::Authorization || kind == HeaderKind::ProxyAuthorization;
    auto checked = credentials ? check_credentials_header(field->value) : check_auth_header(field->value);
    if (!checked) return fault(checked.error(), name);
  }
  return {};
}

// A header checked only when present.
template <typename Getter>
std::expected<void, RequestFault> check_present(const RawMessage& message, HeaderKind kind, std::string_view name,
                                                Getter getter) {
  if (message.count_headers(kind) == 0) return {};
  return check((message.*getter)(), name);
}

}  // namespace

std::expected<void, RequestFault> validate_request_headers(const RawMessage& message) {
  if (auto ok = check_request_uri(message); !ok) return ok;
  if (auto ok = check_vias(message); !ok) return ok;
  if (auto ok = check_call_id(message); !ok) return ok;
  if (auto ok = check_cseq(message); !ok) return ok;
  if (auto ok = check(message.from_header(), "From"); !ok) return ok;
  if (auto ok = check(message.to_header(), "To"); !ok) return ok;
  if (auto ok = check_contacts(message); !ok) return ok;
  if (auto ok = check_routes(message, HeaderKind::Route, "Route"); !ok) return ok;
  if (auto ok = check_routes(message, HeaderKind::RecordRoute, "Record-Route"); !ok) return ok;
  if (auto ok = check_auth(message, HeaderKind::WwwAuthenticate, "WWW-Authenticate"); !ok) return ok;
  if (auto ok = check_auth(message, HeaderKind::ProxyAuthenticate, "Proxy-Authenticate"); !ok) return ok;
  if (auto ok = check_auth(message, HeaderKind::Authorization, "Authorization"); !ok) return ok;
  if (auto ok = check_auth(message, HeaderKind::ProxyAuthorization, "Proxy-Authorization"); !ok) return ok;
  if (auto ok = check_present(message, HeaderKind::MaxForwards, "Max-Forwards", &RawMessage::max_forwards); !ok) return ok;
  if (auto ok = check_present(message, HeaderKind::Expires, "Expires", &RawMessage::expires); !ok) return ok;
  if (auto ok = check_present(message, HeaderKind::ContentLength, "Content-Length", &RawMessage::content_length); !ok) {
    return ok;
  }
  if (auto ok = check_present(message, HeaderKind::ContentType, "Content-Type", &RawMessage::content_type); !ok) return ok;
  return check_present(message, HeaderKind::Date, "Date", &RawMessage::date);
}

}  // namespace tavrin::sip
