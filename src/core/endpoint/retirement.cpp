// The retirement of an ended transaction: its slot and index entries go, the
// InviteTable forgets it, the early dialog set of an INVITE loses its
// transaction and reservation, and TransactionTerminated is queued after
// whatever the transaction's last step queued.
#include "core/endpoint/endpoint.hpp"

namespace tavrin::endpoint {

void Endpoint::retire_transaction(const TransactionId& id, TransactionEnd end) {
  if (!transactions_.is_live(id)) return;
  if (id.kind == transaction::TransactionKind::InviteClient) {
    if (auto set_handle = dialogs_.set_of_invite(id.slot())) {
      dialogs_.release_reservation(*set_handle);
      if (dialog::DialogSet* set = dialogs_.set_mut(*set_handle)) set->transaction.reset();
    }
  }
  invite_table_.remove_transaction(id);
  transaction_dialogs_.erase(id);
  transactions_.remove(id);
  push_event(events::TransactionTerminated{id, end});
}

}  // namespace tavrin::endpoint
