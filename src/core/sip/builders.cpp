// The builder records' setters, and what each contributes to a draft.
#include "core/sip/builders.hpp"

#include "core/sip/name_addr.hpp"
#include "core/sip/request_check.hpp"
#include "core/sip/serialiser.hpp"

namespace tavrin::sip {
namespace {

// Room for a record's usual extra fields comes with the first one.
constexpr size_t kUsualExtraHeaders = 8;

void add_extra(std::vector<ExtraHeader>& headers, const HeaderKind& kind, std::string_view value) {
  if (headers.capacity() == 0) headers.reserve(kUsualExtraHeaders);
  headers.push_back(ExtraHeader{std::string(kind.name()), std::string(value)});
}

std::expected<void, BuildError> append_extra_headers(const std::vector<ExtraHeader>& headers, MessageDraft& draft,
                                                     SkipExtraHeader skip = nullptr, const void* context = nullptr) {
  for (const ExtraHeader& header : headers) {
    if (skip != nullptr && skip(header, context)) continue;
    auto checked = check_application_header(header.name, header.value);
    if (!checked) return std::unexpected(checked.error());
    draft.push_text(checked->kind, checked->value);
  }
  return {};
}

// Whether the address's tag() finds one, without unquoting it.
bool has_tag(const NameAddr& address) {
  return address.tag_looked_up ? address.first_tag.has_value() : has_param(address.params(), "tag");
}

// add_to_tag() of a draft made by response_from_request(request): its one To
// entry is the request's To value as it stands. A received request with one
// To field read that value once as it was parsed, so whether it holds a tag
// is known without reading it again; otherwise add_to_tag() reads it.
void tag_answer_to(ResponseDraft& draft, const RawMessage& request, std::string_view tag) {
  const NotedAddresses* noted = request.noted_addresses();
  if (noted == nullptr || !noted->to) {
    draft = add_to_tag(std::move(draft), tag);
    return;
  }
  if (has_tag(*noted->to)) return;
  for (HeaderEntry& entry : draft.message.headers) {
    if (entry.kind.is_other() || entry.kind.known() != HeaderKind::To) continue;
    if (entry.value.kind == HeaderValue::Text) entry.value = HeaderValue::of_tagged(entry.value.text, tag);
  }
}

void append_body(const std::optional<std::string>& content_type, const SharedBytes& body, MessageDraft& draft) {
  if (!content_type || !body) return;
  draft.content_type = *content_type;
  draft.body = *body;
}

}  // namespace

OutgoingRequest::OutgoingRequest(const Method& method, SipUri request_uri, uint32_t transport,
                                 util::SocketAddress destination)
    : request_uri(std::move(request_uri)),
      destination(destination),
      method(method.text()),
      transport(transport) {}

OutgoingRequest& OutgoingRequest::with_to(std::string_view value) & {
  to = std::string(value);
  return *this;
}
OutgoingRequest& OutgoingRequest::with_from(std::string_view value) & {
  from = std::string(value);
  return *this;
}
OutgoingRequest& OutgoingRequest::route(std::string_view value) & {
  route_set.emplace_back(value);
  return *this;
}
OutgoingRequest& OutgoingRequest::header(const HeaderKind& kind, std::string_view value) & {
  add_extra(headers, kind, value);
  return *this;
}
OutgoingRequest& OutgoingRequest::with_call_id(SharedText value) & {
  call_id = std::move(value);
  return *this;
}
OutgoingRequest& OutgoingRequest::with_contact(std::string_view value) & {
  contact = std::string(value);
  return *this;
}
OutgoingRequest& OutgoingRequest::with_body(std::string_view type, SharedBytes bytes) & {
  content_type = std::string(type);
  body = std::move(bytes);
  return *this;
}

OutgoingRequest OutgoingRequest::with_to(std::string_view value) && { return std::move(with_to(value)); }
OutgoingRequest OutgoingRequest::with_from(std::string_view value) && { return std::move(with_from(value)); }
OutgoingRequest OutgoingRequest::route(std::string_view value) && { return std::move(route(value)); }
OutgoingRequest OutgoingRequest::header(const HeaderKind& kind, std::string_view value) && {
  return std::move(header(kind, value));
}
OutgoingRequest OutgoingRequest::with_call_id(SharedText value) && { return std::move(with_call_id(std::move(value))); }
OutgoingRequest OutgoingRequest::with_contact(std::string_view value) && { return std::move(with_contact(value)); }
OutgoingRequest OutgoingRequest::with_body(std::string_view type, SharedBytes bytes) && {
  return std::move(with_body(type, std::move(bytes)));
}

DialogRequest::DialogRequest(const Method& method) : method(method.text()) {}

DialogRequest& DialogRequest::header(const HeaderKind& kind, std::string_view value) & {
  add_extra(headers, kind, value);
  return *this;
}
DialogRequest& DialogRequest::with_contact(std::string_view value) & {
  contact = std::string(value);
  return *this;
}
DialogRequest& DialogRequest::with_body(std::string_view type, SharedBytes bytes) & {
  content_type = std::string(type);
  body = std::move(bytes);
  return *this;
}

DialogRequest DialogRequest::header(const HeaderKind& kind, std::string_view value) && {
  return std::move(header(kind, value));
}
DialogRequest DialogRequest::with_contact(std::string_view value) && { return std::move(with_contact(value)); }
DialogRequest DialogRequest::with_body(std::string_view type, SharedBytes bytes) && {
  return std::move(with_body(type, std::move(bytes)));
}

ResponseBuilder& ResponseBuilder::header(const HeaderKind& kind, std::string_view value) & {
  add_extra(headers, kind, value);
  return *this;
}
ResponseBuilder& ResponseBuilder::with_reason(std::string_view value) & {
  reason = std::string(value);
  return *this;
}
ResponseBuilder& ResponseBuilder::with_contact(std::string_view value) & {
  contact = std::string(value);
  return *this;
}
ResponseBuilder& ResponseBuilder::with_body(std::string_view type, SharedBytes bytes) & {
  content_type = std::string(type);
  body = std::move(bytes);
  return *this;
}

ResponseBuilder ResponseBuilder::header(const HeaderKind& kind, std::string_view value) && {
  return std::move(header(kind, value));
}
ResponseBuilder ResponseBuilder::with_reason(std::string_view value) && { return std::move(with_reason(value)); }
ResponseBuilder ResponseBuilder::with_contact(std::string_view value) && { return std::move(with_contact(value)); }
ResponseBuilder ResponseBuilder::with_body(std::string_view type, SharedBytes bytes) && {
  return std::move(with_body(type, std::move(bytes)));
}

std::expected<void, BuildError> append_request_fields(const OutgoingRequest& request, MessageDraft& draft) {
  return append_request_fields(request, draft, nullptr, nullptr);
}

std::expected<void, BuildError> append_request_fields(const OutgoingRequest& request, MessageDraft& draft,
                                                      SkipExtraHeader skip, const void* context) {
  draft.push_max_forwards(request.max_forwards);
  for (const std::string& route : request.route_set) draft.push_text(HeaderKind::Route, route);
  if (request.contact) draft.push_text(HeaderKind::Contact, *request.contact);
  if (auto added = append_extra_headers(request.headers, draft, skip, context); !added) return added;
  append_body(request.content_type, request.body, draft);
  return {};
}

std::expected<void, BuildError> append_request_fields(const DialogRequest& request, MessageDraft& draft) {
  draft.push_max_forwards(request.max_forwards);
  if (request.contact) draft.push_text(HeaderKind::Contact, *request.contact);
  if (auto added = append_extra_headers(request.headers, draft); !added) return added;
  append_body(request.content_type, request.body, draft);
  return {};
}

std::expected<RawMessage, BuildError> write_builder_response(const ResponseBuilder& builder, const RawMessage& request,
                                                             std::string_view to_tag) {
  ResponseDraft draft = response_from_request(request, builder.status);
  if (builder.status != 100) tag_answer_to(draft, request, to_tag);
  if (builder.reason) draft.reason = *builder.reason;
  if (builder.contact) draft.message.push_text(HeaderKind::Contact, *builder.contact);
  if (builder.status < 300) {
    // As copy_record_route(), in place.
    auto routes = find_headers(request, HeaderKind::RecordRoute);
    while (auto route = routes.next()) draft.message.push_text(HeaderKind::RecordRoute, route->value);
  }
  if (auto added = append_extra_headers(builder.headers, draft.message); !added) return std::unexpected(added.error());
  append_body(builder.content_type, builder.body, draft.message);
  return write_response_checked(std::move(draft));
}

}  // namespace tavrin::sip
