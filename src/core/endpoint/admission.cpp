// Admission of received requests at the endpoint's and the dialogs' limits.
// A refused request is answered 503 at once, without a server transaction,
// so that a retransmission of it is judged again.
#include "core/endpoint/admission.hpp"

#include "core/endpoint/endpoint.hpp"
#include "core/sip/sequence_values.hpp"

namespace tavrin::endpoint {

bool Endpoint::admit_request(const sip::RawMessage& request, const sip::Method& method, const RequestTarget& target,
                             std::optional<DialogHandle>& named) {
  if (method.is(sip::Method::Cancel) && cancel_target(request)) return false;

  named = find_dialog(request);
  if (const std::optional<DialogHandle> handle = named) {
    if (method.is(sip::Method::Bye)) {
      // A BYE in order always ends its dialog; one below the remote CSeq is
      // judged like any other in-dialog request.
      const dialog::Dialog* dialog = dialogs_.get(*handle);
      auto cseq = request.cseq();
      if (dialog == nullptr || !dialog->remote_cseq || !cseq || cseq->number >= *dialog->remote_cseq) return false;
    }
    const dialog::DialogSlot* slot = dialogs_.slot(*handle);
    if (slot == nullptr || slot->pending_requests < kDialogRequestLimit) return false;
    diag::DiagnosticEvent event = diag::DiagnosticEvent::of(diag::DecisionReason::RequestRefusedDialog);
    event.message = diag::MessagePart::of(request, diag::Direction::In);
    record_decision(slot->id.call_id_text(), std::move(event));
    answer_statelessly(request, target, 503, std::nullopt, kRetryAfterInDialog);
    return true;
  }

  bool transactions_full = transactions_.live_servers() >= config_.max_server_transactions;
  bool calls_full = method.is(sip::Method::Invite) &&
                    dialog::dialog_occupancy(dialogs_, server_requests_.pending_invites()) >= config_.max_dialogs;
  if (!transactions_full && !calls_full) return false;
  if (requests_refused_at_limit_ != UINT64_MAX) ++requests_refused_at_limit_;
  record_request_decision(diag::DecisionReason::RequestRefusedOverload, request, target);
  push_event(events::Overloaded{requests_refused_at_limit_});
  answer_statelessly(request, target, 503, std::nullopt,
                     calls_full ? std::optional<std::string_view>(kRetryAfterAtDialogLimit) : std::nullopt);
  return true;
}

}  // namespace tavrin::endpoint
