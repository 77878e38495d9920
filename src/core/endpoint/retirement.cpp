// The retirement of an ended transaction: its slot and index entries go, the
// InviteTable forgets it, the dialog set of an INVITE loses its transaction
// and reservation, its early dialogs are abandoned and an empty set goes, a
// server transaction gives up its early dialog, answer deadline and place in
// its dialog's count, and TransactionTerminated is queued after whatever the
// transaction's last step queued. Also the failures that follow: an INVITE's
// Failed or ReinviteFailed, and a client transaction ended by its dead
// transport.
#include "core/endpoint/endpoint.hpp"

namespace tavrin::endpoint {

void Endpoint::retire_transaction(const TransactionId& id, TransactionEnd end) {
  if (!transactions_.is_live(id)) return;
  if (id.kind == transaction::TransactionKind::InviteClient) {
    cancelled_invites_.erase(uint64_t{id.index} << 32 | id.generation);
    cancel_reasons_.erase(uint64_t{id.index} << 32 | id.generation);
    if (auto set_handle = dialogs_.set_of_invite(id.slot())) {
      dialogs_.forget_invite(id.slot());
      dialogs_.release_reservation(*set_handle);
      if (dialog::DialogSet* set = dialogs_.set_mut(*set_handle)) {
        // Early dialogs left when the INVITE ends are abandoned; confirmed ones stay.
        set->transaction.reset();
        for (auto& member : set->dialogs) {
          if (member.dialog.state == dialog::DialogState::Early) member.dialog.state = dialog::DialogState::Ended;
        }
        forget_ended_dialogs_of_set(*set_handle, DialogEnd::Abandoned);
      }
      const dialog::DialogSet* left = dialogs_.set(*set_handle);
      if (left != nullptr && left->dialogs_held == 0) dialogs_.remove_set(*set_handle);
    }
  } else if (id.kind == transaction::TransactionKind::InviteServer ||
             id.kind == transaction::TransactionKind::NonInviteServer) {
    release_server_transaction(id);
  }
  invite_table_.remove_transaction(id);
  transaction_dialogs_.erase(id);
  // Answer counts are kept for client transactions only.
  if (id.kind == transaction::TransactionKind::InviteClient ||
      id.kind == transaction::TransactionKind::NonInviteClient) {
    auth_state_.forget_transaction(id);
  }
  transactions_.remove(id);
  push_event(events::TransactionTerminated{id, end});
}

void Endpoint::end_invite_client(SlotHandle invite, std::optional<DialogHandle> dialog, FailureReason failure,
                                 const std::optional<sip::RawMessage>& request) {
  if (request) {
    record_response(*request, failure);
  } else {
    record_decision(std::nullopt, diag::DiagnosticEvent::of(failure == FailureReason::Timeout
                                                                ? diag::DecisionReason::FailureTimeout
                                                                : diag::DecisionReason::FailureTransport));
  }
  if (dialog) {
    push_event(events::ReinviteFailed{invite, *dialog, std::nullopt, failure, std::nullopt});
    if (dialog::Dialog* ended = dialogs_.get_mut(*dialog)) ended->state = dialog::DialogState::Ended;
    forget_dialog(*dialog, DialogEnd::Gone);
  } else {
    push_event(events::Failed{invite, std::nullopt, failure, std::nullopt});
  }
}

void Endpoint::fail_client_on_transport(const TransactionId& id) {
  const bool invite = id.kind == transaction::TransactionKind::InviteClient;
  transaction::TransactionAction action;
  std::optional<RequestTarget> target;
  std::optional<sip::RawMessage> request;
  if (invite) {
    if (auto* machine = transactions_.invite_client(id.slot())) {
      action = machine->on_transport_failure();
      target = machine->target();
      request = machine->request();
    }
  } else if (auto* machine = transactions_.non_invite_client(id.slot())) {
    action = machine->on_transport_failure();
    target = machine->target();
    request = machine->request();
  }
  if (!target || !action.ended) return;
  remember_failed_client(id);
  std::optional<DialogHandle> dialog;
  if (invite) {
    if (const dialog::InviteEntry* entry = invite_table_.entry(id.slot())) dialog = entry->dialog;
  } else {
    dialog = transaction_dialog(id);
  }
  auto end = transmit(action, *target, id, false);
  retire_transaction(id, end.value_or(TransactionEnd::TransportFailed));
  if (invite) {
    end_invite_client(id.slot(), dialog, FailureReason::TransportFailed, request);
    return;
  }
  record_response(*request, FailureReason::TransportFailed);
  push_event(events::RequestFailed{id.slot(), FailureReason::TransportFailed});
}

}  // namespace tavrin::endpoint
