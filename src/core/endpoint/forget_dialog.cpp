// The tear-down every end of a dialog runs: the slot leaves the dialog table
// and its index, the dialog's InviteTable entries go, and DialogTerminated is
// queued. Transactions of the dialog are left to end by themselves.
#include "core/endpoint/endpoint.hpp"

namespace tavrin::endpoint {

void Endpoint::forget_dialog(DialogHandle dialog, DialogEnd reason) {
  const dialog::DialogSlot* slot = dialogs_.slot(dialog);
  if (slot == nullptr) return;
  std::string call_id(slot->id.call_id_text());
  dialogs_.remove_slot(dialog);
  record_decision(call_id, diag::DiagnosticEvent::of(diag::DecisionReason::DialogDestroyed));
  invite_table_.forget_dialog(dialog);
  push_event(events::DialogTerminated{dialog, reason});
}

}  // namespace tavrin::endpoint
