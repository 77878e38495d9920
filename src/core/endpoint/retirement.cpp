// The retirement of an ended transaction: its slot and index entries go, the
// InviteTable forgets it, the dialog set of an INVITE loses its transaction
// and reservation, its early dialogs are abandoned and an empty set goes, a
// server transaction gives up its early dialog, answer deadline and place in
// its dialog's count, and TransactionTerminated is queued after whatever the
// transaction's last step queued.
#include "core/endpoint/endpoint.hpp"

namespace tavrin::endpoint {

void Endpoint::retire_transaction(const TransactionId& id, TransactionEnd end) {
  if (!transactions_.is_live(id)) return;
  if (id.kind == transaction::TransactionKind::InviteClient) {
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
  auth_state_.forget_transaction(id);
  transactions_.remove(id);
  push_event(events::TransactionTerminated{id, end});
}

}  // namespace tavrin::endpoint
