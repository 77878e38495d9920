// Requests built from a dialog.
#include "core/dialog/dialog_request.hpp"

#include "core/sip/name_addr.hpp"
#include "core/sip/sequence_values.hpp"

namespace tavrin::dialog {

namespace {

std::string bracketed(const sip::SipUri& uri) { return "<" + std::string(uri.text()) + ">"; }

DialogRequestFields common_fields(const Dialog& dialog, std::string method, uint32_t cseq) {
  TargetAndRoutes routing = target_and_routes(dialog);
  std::vector<std::string> routes;
  routes.reserve(routing.routes.size());
  for (const auto& route : routing.routes) routes.push_back(bracketed(route));
  return DialogRequestFields{
      {},
      std::move(routing.request_uri),
      std::move(method),
      std::move(routes),
      sip::write_addr_with_tag(dialog.remote_uri.text(), dialog.id.remote_tag_text()),
      sip::write_addr_with_tag(dialog.local_uri.text(), dialog.id.local_tag_text()),
      dialog.id.call_id,
      cseq,
  };
}

}  // namespace

TargetAndRoutes target_and_routes(const Dialog& dialog) {
  const std::vector<sip::SipUri> none;
  const auto& route_set = dialog.route_set ? *dialog.route_set : none;
  if (route_set.empty()) return {dialog.remote_target.request_target(), {}};
  if (route_set.front().has_lr()) return {dialog.remote_target.request_target(), route_set};
  std::vector<sip::SipUri> routes(route_set.begin() + 1, route_set.end());
  routes.push_back(dialog.remote_target);
  return {route_set.front().request_target(), std::move(routes)};
}

std::expected<DialogRequestFields, DialogError> prepare_request(Dialog& dialog, const sip::Method& method) {
  if (method.is(sip::Method::Ack) || method.is(sip::Method::Cancel)) {
    return std::unexpected(DialogError::NotItsOwnRequest);
  }
  uint32_t next = 1;
  if (dialog.local_cseq) {
    if (*dialog.local_cseq >= kMaxLocalCseq) return std::unexpected(DialogError::SequenceExhausted);
    next = *dialog.local_cseq + 1;
  }
  dialog.local_cseq = next;
  return common_fields(dialog, std::string(method.text()), next);
}

std::expected<DialogRequestFields, DialogError> prepare_ack(const Dialog& dialog, const sip::RawMessage& invite) {
  auto cseq = invite.cseq();
  if (!cseq) return std::unexpected(DialogError::field(cseq.error()));
  DialogRequestFields fields = common_fields(dialog, "ACK", cseq->number);
  for (sip::HeaderKind kind : {sip::HeaderKind(sip::HeaderKind::Authorization),
                               sip::HeaderKind(sip::HeaderKind::ProxyAuthorization)}) {
    auto found = sip::find_headers(invite, kind);
    while (auto field = found.next()) fields.extra.push_back(ExtraField{kind, std::string(field->value)});
  }
  return fields;
}

sip::RequestDraft build_request_headers(const DialogRequestFields& fields) {
  sip::RequestDraft draft;
  auto method = sip::Method::parse(fields.method);
  draft.method = method ? *method : sip::Method(sip::Method::Extension);
  draft.request_uri = fields.request_uri.text();
  auto& message = draft.message;
  message.push_text(sip::HeaderKind::From, fields.from);
  message.push_text(sip::HeaderKind::To, fields.to);
  message.push_text(sip::HeaderKind::CallId, fields.call_id ? std::string_view(*fields.call_id) : std::string_view());
  // The fields' own method text, the one the draft's Method was read from:
  // the draft moves when it is returned, and its Method's text with it.
  message.push(sip::HeaderKind::CSeq,
               sip::HeaderValue::of_cseq(fields.cseq, method ? std::string_view(fields.method) : std::string_view()));
  for (const auto& route : fields.routes) message.push_text(sip::HeaderKind::Route, route);
  for (const auto& extra : fields.extra) message.push_text(extra.kind, extra.value);
  return draft;
}

}  // namespace tavrin::dialog
