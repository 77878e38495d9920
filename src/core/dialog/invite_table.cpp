// The table of INVITEs under way inside dialogs.
#include "core/dialog/invite_table.hpp"

#include "core/dialog/dialog_table.hpp"

namespace tavrin::dialog {

// The transaction keys entries_ and the dialog keys client_by_dialog_, so both maps are written
// here. A second INVITE in the dialog moves the dialog's pointer, while the earlier transaction's
// entry stays in entries_.
void InviteTable::insert(SlotHandle invite_transaction, DialogHandle dialog, sip::RawMessage invite) {
  entries_.insert_or_assign(pack(invite_transaction), InviteEntry{dialog, std::nullopt, std::move(invite), false, false});
  client_by_dialog_.insert_or_assign(pack(dialog), invite_transaction);
}

InviteEntry* InviteTable::entry(SlotHandle invite_transaction) {
  auto found = entries_.find(pack(invite_transaction));
  // An unordered_map keeps its elements in place when it grows, so the pointer holds until this
  // entry is erased.
  return found == entries_.end() ? nullptr : &found->second;
}

const InviteEntry* InviteTable::entry(SlotHandle invite_transaction) const {
  auto found = entries_.find(pack(invite_transaction));
  return found == entries_.end() ? nullptr : &found->second;
}

void InviteTable::record_ack(SlotHandle invite_transaction, sip::RawMessage ack, const endpoint::RequestTarget& target) {
  if (InviteEntry* found = entry(invite_transaction)) found->ack.emplace(std::move(ack), target);
}

// A client INVITE recorded for the dialog decides alone; the dialog set is consulted only without
// one.
bool InviteTable::in_progress(DialogHandle dialog, const DialogTable& dialogs) const {
  auto client = client_by_dialog_.find(pack(dialog));
  if (client != client_by_dialog_.end()) {
    const InviteEntry* found = entry(client->second);
    if (found == nullptr) return false;
    // Tested before final_response, because a 2xx leaves the INVITE in progress until its ACK is
    // recorded.
    if (found->answered) return !found->ack;
    return !found->final_response;
  }
  const DialogSlot* slot = dialogs.slot(dialog);
  if (slot == nullptr) return false;
  const auto* in_set = std::get_if<InSet>(&slot->place);
  // A dialog owned by its slot did not come from a response to an INVITE sent here, so no first
  // INVITE can be open.
  if (in_set == nullptr) return false;
  const DialogSet* set = dialogs.set({in_set->set_index, in_set->set_generation});
  if (set == nullptr || !set->transaction) return false;
  // Each dialog of the set has its own ACK. If one INVITE led to dialogs A and B and only A's ACK
  // is stored, A gives false and B true.
  for (const auto& member : set->dialogs) {
    if (member.dialog.id == slot->id) return !member.sent_ack;
  }
  return false;
}

void InviteTable::set_server_invite(DialogHandle dialog, SlotHandle transaction) {
  server_invites_.insert_or_assign(pack(dialog), transaction);
}

std::optional<SlotHandle> InviteTable::server_invite(DialogHandle dialog) const {
  auto found = server_invites_.find(pack(dialog));
  if (found == server_invites_.end()) return std::nullopt;
  return found->second;
}

std::optional<SlotHandle> InviteTable::set_update_transaction(DialogHandle dialog, uint32_t index,
                                                              uint32_t generation) {
  // Read before the assignment below overwrites it.
  std::optional<SlotHandle> previous = update_transaction(dialog);
  updates_.insert_or_assign(pack(dialog), SlotHandle{index, generation});
  return previous;
}

std::optional<SlotHandle> InviteTable::update_transaction(DialogHandle dialog) const {
  auto found = updates_.find(pack(dialog));
  if (found == updates_.end()) return std::nullopt;
  return found->second;
}

void InviteTable::remove_transaction(const transaction::TransactionId& id) {
  // These maps are keyed by dialog, so finding a transaction means scanning the values.
  auto erase_values = [&id](std::unordered_map<uint64_t, SlotHandle>& map) {
    std::erase_if(map, [&id](const auto& item) { return item.second == id.slot(); });
  };
  switch (id.kind) {
    case transaction::TransactionKind::InviteClient: {
      auto found = entries_.find(pack(id.slot()));
      if (found == entries_.end()) return;
      auto by_dialog = client_by_dialog_.find(pack(found->second.dialog));
      // The pointer may already name a later INVITE. If T2 replaced T1 in the dialog, removing T1
      // must leave the pointer to T2. The entry goes last because its dialog is the key for this
      // lookup.
      if (by_dialog != client_by_dialog_.end() && by_dialog->second == id.slot()) client_by_dialog_.erase(by_dialog);
      entries_.erase(found);
      return;
    }
    case transaction::TransactionKind::InviteServer: erase_values(server_invites_); return;
    case transaction::TransactionKind::NonInviteServer: erase_values(updates_); return;
    case transaction::TransactionKind::NonInviteClient: return;
  }
}

}  // namespace tavrin::dialog
