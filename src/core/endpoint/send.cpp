// The request send path: out-of-dialog requests prepared from an
// OutgoingRequest, in-dialog requests routed to the dialog's next hop, the
// start of their client transactions, and the queueing of every message a
// transaction sends.
#include <algorithm>

#include "core/endpoint/datagram_size.hpp"
#include "core/endpoint/endpoint.hpp"
#include "core/endpoint/send_decisions.hpp"
#include "core/sip/lexical.hpp"
#include "core/sip/name_addr.hpp"
#include "core/sip/params.hpp"
#include "core/sip/serialiser.hpp"
#include "util/text.hpp"

namespace tavrin::endpoint {

namespace {

bool secure_protocol(sip::TransportProtocol protocol) {
  return protocol == sip::TransportProtocol::Tls || protocol == sip::TransportProtocol::Wss;
}

bool names_sips(std::string_view address) {
  auto parsed = sip::parse_name_addr(address);
  return parsed && parsed->uri.scheme == sip::UriScheme::Sips;
}

bool is_kind(const sip::ExtraHeader& header, sip::HeaderKind::Known kind) {
  auto found = sip::header_kind_from_name(header.name);
  return found && !found->is_other() && found->known() == kind;
}

bool lists_100rel(std::string_view value) {
  sip::CommaSplitter elements(value);
  while (auto element = elements.split_next()) {
    if (util::equals_ignore_case(sip::trim(*element), "100rel")) return true;
  }
  return false;
}

// The single Supported value of an INVITE: the application's Supported
// values joined, with 100rel added when none lists it.
std::string merged_supported(const std::vector<sip::ExtraHeader>& headers) {
  std::string value;
  for (const auto& header : headers) {
    if (!is_kind(header, sip::HeaderKind::Supported)) continue;
    if (!value.empty()) value += ", ";
    value += header.value;
  }
  if (!lists_100rel(value)) value += value.empty() ? "100rel" : ", 100rel";
  return value;
}

std::optional<std::string_view> call_id_of(const sip::RawMessage& message) {
  auto call_id = message.call_id();
  if (!call_id) return std::nullopt;
  return *call_id;
}

// What prepare_request chose once, reused when the request is written again
// on a stream transport.
struct RequestParts {
  std::string branch;
  std::string from_tag;  // empty when the From text already carries one
  std::string call_id;
  std::optional<std::string> supported;
  auth::AuthorizationValues credentials;  // from the challenge cache, when credentials were passed
};

bool supplied_by(const auth::AuthorizationValues& credentials, const sip::ExtraHeader& header) {
  return std::any_of(credentials.fields.begin(), credentials.fields.end(), [&](const auth::CredentialField& field) {
    return is_kind(header, field.kind.known());
  });
}

}  // namespace

namespace {

std::expected<sip::RawMessage, SendError> serialize_request(const sip::OutgoingRequest& request,
                                                            std::string_view via, const RequestParts& parts) {
  auto method = sip::Method::parse(request.method);
  if (!method) return std::unexpected(SendError::missing_field("method"));
  sip::RequestDraft draft;
  draft.method = *method;
  draft.request_uri = request.request_uri.text();
  auto& message = draft.message;
  message.push_text(sip::HeaderKind::Via, via);
  if (parts.from_tag.empty()) {
    message.push_text(sip::HeaderKind::From, *request.from);
  } else {
    message.push(sip::HeaderKind::From, sip::HeaderValue::of_tagged(*request.from, parts.from_tag));
  }
  message.push_text(sip::HeaderKind::To, *request.to);
  message.push_text(sip::HeaderKind::CallId, parts.call_id);
  message.push(sip::HeaderKind::CSeq, sip::HeaderValue::of_cseq(request.first_cseq.value_or(1), *method));
  if (parts.supported) message.push_text(sip::HeaderKind::Supported, *parts.supported);
  for (const auth::CredentialField& field : parts.credentials.fields) message.push_text(field.kind, field.value.text());
  // The application's fields, without the Supported fields merged above and
  // the credential fields the challenge cache supplies, passed over in place.
  const sip::SkipExtraHeader merged = [](const sip::ExtraHeader& h, const void* context) {
    const RequestParts& with = *static_cast<const RequestParts*>(context);
    return (with.supported && is_kind(h, sip::HeaderKind::Supported)) || supplied_by(with.credentials, h);
  };
  const bool filtered = parts.supported || !parts.credentials.fields.empty();
  if (auto appended = sip::append_request_fields(request, message, filtered ? merged : nullptr, &parts); !appended) {
    return std::unexpected(SendError::build(appended.error()));
  }
  auto written = sip::write_request(std::move(draft));
  if (!written) return std::unexpected(SendError::build(written.error()));
  return std::move(*written);
}

}  // namespace

std::expected<PreparedRequest, SendError> Endpoint::prepare_request(const sip::OutgoingRequest& request,
                                                                    const auth::Credentials* credentials) {
  if (!request.to) return std::unexpected(SendError::missing_field("To"));
  if (!request.from) return std::unexpected(SendError::missing_field("From"));
  auto transport = transports_.find(request.transport);
  if (transport == transports_.end()) return std::unexpected(SendErrorKind::UnknownTransport);
  const sip::TransportProtocol protocol = transport->second.protocol;
  if (!secure_protocol(protocol)) {
    bool sips = request.request_uri.scheme() == sip::UriScheme::Sips;
    if (!request.route_set.empty()) sips = sips || names_sips(request.route_set.front());
    if (request.contact) sips = sips || names_sips(*request.contact);
    if (util::equals_ignore_case(request.method, "REGISTER")) sips = sips || names_sips(*request.to);
    if (sips) return std::unexpected(SendErrorKind::SipsNeedsTls);
  }

  RequestParts parts;
  auto from = sip::parse_name_addr(*request.from);
  if (!from || !from->tag()) parts.from_tag = rng_.new_tag();
  parts.call_id = request.call_id ? *request.call_id : rng_.new_tag();
  parts.branch = rng_.new_branch();
  if (request.method == "INVITE") parts.supported = merged_supported(request.headers);
  // Credentials for what the target challenged before; any failure only means none.
  std::optional<std::string_view> to_uri;
  if (credentials != nullptr) {
    auto to = sip::parse_name_addr(*request.to);
    auto method = sip::Method::parse(request.method);
    const auth::ChallengeTarget* cached = to && method ? challenge_cache_.find(to->addr_spec, request.destination)
                                                       : nullptr;
    if (cached != nullptr) {
      to_uri = to->addr_spec;
      parts.credentials = auth::authorization_values(*cached, *credentials, *method, request.request_uri.text(),
                                                     parts.call_id, secure_protocol(protocol));
    }
  }

  RequestTarget target{request.destination, std::nullopt, request.transport, protocol};
  auto message = serialize_request(
      request, via_value(request.transport, protocol, transport->second.local, parts.branch), parts);
  if (!message) return std::unexpected(message.error());
  diag::DiagnosticEvent selected = diag::DiagnosticEvent::of(diag::DecisionReason::TransportSelected);
  selected.address = target.destination;
  selected.protocol = target.protocol;
  record_decision(parts.call_id, std::move(selected));

  auto fitted = fit_to_datagram(*message, target);
  if (!fitted) return std::unexpected(fitted.error());
  if (protocol == sip::TransportProtocol::Udp && !fits_datagram(config_, fitted->bytes().size())) [[unlikely]] {
    // A request too big for one datagram goes over a stream when it may: a
    // rare road, kept out of the common one's way.
    auto promoted = [&]() __attribute__((cold, noinline)) -> std::optional<std::expected<PreparedRequest, SendError>> {
      const uint64_t size = fitted->bytes().size();
      if (keep_datagram(target, size, parts.call_id)) return std::nullopt;
      auto stream = stream_transport_for(target, size, parts.call_id);
      if (!stream) return std::unexpected(stream.error());
      auto tcp = transports_.find(*stream);
      if (tcp == transports_.end()) return std::unexpected(SendErrorKind::UnknownTransport);
      target = RequestTarget{request.destination, std::nullopt, *stream, tcp->second.protocol};
      auto again = serialize_request(request, via_value(*stream, tcp->second.protocol, tcp->second.local, parts.branch),
                                     parts);
      if (!again) return std::unexpected(again.error());
      record_decision(parts.call_id, size_decision(diag::DecisionReason::TransportPromotedSize, size,
                                                   datagram_limit(config_), target.destination, target.protocol));
      if (to_uri) challenge_cache_.note_digest_answers(*to_uri, request.destination, parts.credentials.answers);
      return PreparedRequest{std::move(*again), target, std::move(parts.branch)};
    }();
    if (promoted) return std::move(*promoted);
  }
  if (to_uri) challenge_cache_.note_digest_answers(*to_uri, request.destination, parts.credentials.answers);
  return PreparedRequest{std::move(*fitted), target, std::move(parts.branch)};
}

namespace {

std::expected<sip::RawMessage, SendError> build_dialog_request(const dialog::DialogRequestFields& fields,
                                                               std::string_view via,
                                                               const sip::DialogRequest* request,
                                                               const sip::SharedBytes& body) {
  sip::RequestDraft draft = dialog::build_request_headers(fields);
  draft.message.push_text(sip::HeaderKind::Via, via);
  if (request != nullptr) {
    if (auto appended = sip::append_request_fields(*request, draft.message); !appended) {
      return std::unexpected(SendError::build(appended.error()));
    }
  } else {
    draft.message.push_max_forwards(70);
    if (body && !body->empty()) {
      draft.message.body = *body;
      draft.message.content_type = "application/sdp";
    }
  }
  auto written = sip::write_request(std::move(draft));
  if (!written) return std::unexpected(SendError::build(written.error()));
  return std::move(*written);
}

}  // namespace

std::expected<PreparedRequest, SendError> Endpoint::route_request(const dialog::DialogRequestFields& fields,
                                                                  const RequestTarget& next_hop,
                                                                  const sip::DialogRequest* request,
                                                                  const sip::SharedBytes& body) {
  auto transport = transports_.find(next_hop.transport);
  if (transport == transports_.end()) return std::unexpected(SendErrorKind::UnknownTransport);
  std::string branch = rng_.new_branch();
  auto built = build_dialog_request(
      fields, via_value(next_hop.transport, next_hop.protocol, transport->second.local, branch), request, body);
  if (!built) return std::unexpected(built.error());
  auto fitted = fit_to_datagram(*built, next_hop);
  if (!fitted) return std::unexpected(fitted.error());
  auto choice = choose_transport(next_hop, fitted->bytes().size(), call_id_of(*fitted));
  if (!choice) return std::unexpected(choice.error());
  if (!*choice) return PreparedRequest{std::move(*fitted), next_hop, std::move(branch)};
  const RequestTarget& moved = **choice;
  auto info = transport_info(moved.transport);
  if (!info) return std::unexpected(SendErrorKind::UnknownTransport);
  auto again = build_dialog_request(fields, via_value(moved.transport, moved.protocol, info->local, branch), request,
                                    body);
  if (!again) return std::unexpected(again.error());
  return PreparedRequest{std::move(*again), moved, std::move(branch)};
}

std::expected<TransactionId, SendError> Endpoint::send_request(bool non_invite, sip::RawMessage message,
                                                               RequestTarget target,
                                                               std::optional<DialogHandle> dialog,
                                                               util::Instant now, std::string_view branch) {
  now_ = now;
  if (non_invite) {
    auto started = start_non_invite_client(message, target, now, branch);
    if (!started) return std::unexpected(SendError::not_keyable(started.error()));
    transmit_request(message, target);
    return started->id;
  }
  auto started = start_invite_client(message, target, now, branch);
  if (!started) return std::unexpected(SendError::not_keyable(started.error()));
  if (dialog) {
    invite_table_.insert(started->id.slot(), *dialog, message);
  } else {
    dialogs_.insert_early(message, secure_protocol(target.protocol), started->id.slot());
  }
  transmit_request(message, target);
  return started->id;
}

void Endpoint::transmit_request(const sip::RawMessage& message, const RequestTarget& target) {
  record_message_decision(message, diag::Direction::Out, diag::DecisionReason::RequestSent, target);
  push_transmit(Transmit{target.destination, target.source, message.shared_bytes(), target.transport,
                         target.protocol});
}

std::optional<TransactionEnd> Endpoint::transmit(const transaction::TransactionAction& action,
                                                 const RequestTarget& target, const TransactionId& owner,
                                                 bool retransmission) {
  if (action.message) {
    const bool client = owner.kind == transaction::TransactionKind::InviteClient ||
                        owner.kind == transaction::TransactionKind::NonInviteClient;
    std::optional<sip::RawMessage> fitted;
    if (client && action.message->bytes().starts_with("ACK ")) {
      if (auto compacted = fit_to_datagram(*action.message, target)) fitted = std::move(*compacted);
    }
    const sip::RawMessage& message = fitted ? *fitted : *action.message;
    if (retransmission) count_retransmission(message.is_request(), owner);
    record_message_decision(message, diag::Direction::Out, sent_reason(message.is_request(), retransmission), target);
    push_transmit(Transmit{target.destination, target.source, message.shared_bytes(), target.transport,
                           target.protocol});
  }
  if (!action.ended) return std::nullopt;
  return action.outcome();
}

void Endpoint::transmit_and_settle(const transaction::TransactionAction& action, const RequestTarget& target,
                                   const TransactionId& owner) {
  if (auto end = transmit(action, target, owner, false)) retire_transaction(owner, *end);
}

}  // namespace tavrin::endpoint
