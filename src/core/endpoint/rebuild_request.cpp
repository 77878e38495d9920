// Rewriting a stored request.
#include "core/endpoint/rebuild_request.hpp"

#include <vector>

#include "core/sip/lexical.hpp"
#include "core/sip/message_draft.hpp"
#include "core/sip/serialiser.hpp"

namespace tavrin::endpoint {
namespace {

// The kinds that the general copy loop of rebuild_request must skip, because they are written
// separately or, like the two authorization kinds, left out on purpose. A kind added here
// disappears from the rebuilt request unless it is written there explicitly.
bool is_rewritten_kind(const sip::HeaderKind& kind) {
  switch (kind.known()) {
    case sip::HeaderKind::Authorization:
    case sip::HeaderKind::CallId:
    case sip::HeaderKind::ContentLength:
    case sip::HeaderKind::ContentType:
    case sip::HeaderKind::CSeq:
    case sip::HeaderKind::From:
    case sip::HeaderKind::MaxForwards:
    case sip::HeaderKind::ProxyAuthorization:
    case sip::HeaderKind::Route:
    case sip::HeaderKind::To:
    case sip::HeaderKind::Via: return true;
    default: return false;
  }
}

}  // namespace

std::expected<sip::RawMessage, sip::BuildError> rebuild_request(const sip::RawMessage& stored, std::string_view via,
                                                                uint32_t cseq, std::span<const AddedField> extra,
                                                                std::optional<std::string_view> body) {
  // All required fields are read before the draft is started, so the first one missing, in this
  // order, is the one reported.
  auto method = stored.request_method();
  if (!method) return std::unexpected(sip::BuildError::missing_field("method"));
  auto from = sip::first_header_value(stored, sip::HeaderKind::From);
  if (!from) return std::unexpected(sip::BuildError::missing_field("From"));
  auto to = sip::first_header_value(stored, sip::HeaderKind::To);
  if (!to) return std::unexpected(sip::BuildError::missing_field("To"));
  auto call_id = sip::first_header_value(stored, sip::HeaderKind::CallId);
  if (!call_id) return std::unexpected(sip::BuildError::missing_field("Call-ID"));

  sip::RequestDraft draft;
  draft.method = *method;
  draft.request_uri = stored.request_uri_text();
  sip::MessageDraft& message = draft.message;
  message.push_text(sip::HeaderKind::Via, via);
  message.push_text(sip::HeaderKind::From, *from);
  message.push_text(sip::HeaderKind::To, *to);
  message.push_text(sip::HeaderKind::CallId, *call_id);
  message.push(sip::HeaderKind::CSeq, sip::HeaderValue::of_cseq(cseq, *method));
  // The stored hop count is carried over without being lowered, since this end sends the request
  // anew and does not forward it.
  if (auto hops = sip::first_header_value(stored, sip::HeaderKind::MaxForwards)) {
    message.push_text(sip::HeaderKind::MaxForwards, sip::trim(*hops));
  } else {
    message.push_max_forwards(70);
  }
  // A stored field that lists several routes is split: one Route with two elements becomes two
  // Route fields in the same order, so the path stays the same.
  sip::HeaderElements routes(stored, sip::HeaderKind::Route);
  while (auto route = routes.next_trimmed()) message.push_text(sip::HeaderKind::Route, *route);
  // Repeated fields of a kind are each copied, in their stored order.
  for (const sip::HeaderField& field : stored.headers()) {
    auto kind = sip::header_kind_from_name(stored.name_of(field));
    if (!kind || is_rewritten_kind(*kind)) continue;
    message.push_text(*kind, stored.value_of(field));
  }
  for (const AddedField& field : extra) message.push_text(field.kind, field.value);
  auto content_type = sip::first_header_value(stored, sip::HeaderKind::ContentType);
  // Body and Content-Type go together or not at all: a body without a stored type is dropped, and
  // so is a type without a body.
  if (body && content_type) {
    message.body = *body;
    message.content_type = sip::trim(*content_type);
  }
  return sip::write_request(std::move(draft));
}

std::expected<sip::RawMessage, sip::BuildError> rebuild_request_slice(const sip::RawMessage& stored,
                                                                      std::string_view via, uint32_t cseq,
                                                                      std::span<const AddedField> extra) {
  return rebuild_request(stored, via, cseq, extra, stored.body());
}

}  // namespace tavrin::endpoint
