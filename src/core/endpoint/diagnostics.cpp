// The endpoint's side of the diagnostic records: every decision is stored at
// the endpoint's current instant, so nothing is recorded before its first
// input, send or timer.
#include "core/endpoint/endpoint.hpp"

namespace tavrin::endpoint {

// The instant is now_ and not a parameter, so an operation given its own time must set now_ before
// it records, as send_with_credentials does.
void Endpoint::record_decision(std::optional<std::string_view> call_id, diag::DiagnosticEvent event) {
  diagnostics_.record_decision(now_, call_id, std::move(event));
}

// Address and protocol come from the target for both directions. For an incoming challenge that is
// the target of the request it answers.
void Endpoint::record_message_decision(const sip::RawMessage& message, diag::Direction direction,
                                       diag::DecisionReason reason, const RequestTarget& target) {
  diagnostics_.record_message_decision(now_, message, direction, reason, target.destination, target.protocol);
}

// Timeout and transport failure keep their own kind; every other reason is recorded as Refused.
void Endpoint::record_response(const sip::RawMessage& message, FailureReason failure) {
  diag::RequestFailure kind = diag::RequestFailure::Refused;
  if (failure == FailureReason::Timeout) kind = diag::RequestFailure::Timeout;
  if (failure == FailureReason::TransportFailed) kind = diag::RequestFailure::Transport;
  diagnostics_.record_response(now_, message, kind);
}

// Sets now_ first, so the event is stored at the instant of this response and not at that of the
// previous operation.
void Endpoint::note_response(const sip::RawMessage& message, diag::DecisionReason reason, util::Instant now) {
  now_ = now;
  diag::DiagnosticEvent event = diag::DiagnosticEvent::of(reason);
  event.message = diag::MessagePart::of(message, diag::Direction::In);
  diagnostics_.record_decision(now_, diag::decision_call_id(message), std::move(event));
}

// A readable head makes this a refused request, and no head makes it a dropped message. The
// sender's address and the protocol are kept either way, as they may be all that identifies it.
void Endpoint::record_unreadable(const sip::RawMessage* head, std::optional<uint64_t> length,
                                 const sip::FramingError& error, const util::SocketAddress& from,
                                 sip::TransportProtocol protocol) {
  diag::DiagnosticEvent event = diag::DiagnosticEvent::of(head != nullptr ? diag::DecisionReason::RequestRefusedUnreadable
                                                                          : diag::DecisionReason::MessageDroppedUnreadable);
  if (head != nullptr) event.message = diag::MessagePart::of(*head, diag::Direction::In);
  event.address = from;
  event.protocol = protocol;
  // A message over the message limit carries its size and the limit.
  if (error.kind == sip::FramingError::TooLarge && length) event.size = diag::SizeCheck{*length, error.first};
  // Without a head there is no Call-ID to file the event under, so it is stored with none.
  std::optional<std::string_view> call_id;
  if (head != nullptr) call_id = diag::decision_call_id(*head);
  diagnostics_.record_decision(now_, call_id, std::move(event));
}

}  // namespace tavrin::endpoint
