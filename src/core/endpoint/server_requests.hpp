// ServerRequests: what the endpoint keeps about received requests beside
// their server transactions: the INVITEs that may still create a dialog
// (they count against the dialog limit), the answer deadline of each
// non-INVITE server transaction, and per dialog the re-INVITE and the UPDATE
// received in it and not yet answered finally (the glare checks).
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/dialog/dialog_handle.hpp"
#include "core/endpoint/timer_queue.hpp"
#include "core/transaction/transaction_id.hpp"

namespace tavrin::endpoint {

class ServerRequests {
 public:
  using SlotHandle = transaction::SlotHandle;
  using DialogHandle = dialog::DialogHandle;

  // INVITE server transactions that may still create a dialog.
  void add_pending_invite(SlotHandle invite) { pending_invites_.insert(pack(invite)); }
  void remove_pending_invite(SlotHandle invite) { pending_invites_.erase(pack(invite)); }
  bool is_pending_invite(SlotHandle invite) const { return pending_invites_.contains(pack(invite)); }
  uint64_t pending_invites() const { return pending_invites_.size(); }

  // The AnswerDeadline timer of a non-INVITE server transaction.
  void set_answer_deadline(SlotHandle transaction, TimerKey key) { answer_deadlines_.insert_or_assign(pack(transaction), key); }
  std::optional<TimerKey> take_answer_deadline(SlotHandle transaction);
  size_t answer_deadlines() const { return answer_deadlines_.size(); }

  // The re-INVITE (INVITE server) and UPDATE (non-INVITE server) being
  // answered in a dialog; setting gives the transaction recorded before.
  std::optional<SlotHandle> reinvite_transaction(DialogHandle dialog) const { return find(reinvites_, dialog); }
  void set_reinvite_transaction(DialogHandle dialog, SlotHandle transaction) {
    reinvites_.insert_or_assign(pack(dialog), transaction);
  }
  std::optional<SlotHandle> update_transaction(DialogHandle dialog) const { return find(updates_, dialog); }
  std::optional<SlotHandle> set_update_transaction(DialogHandle dialog, SlotHandle transaction);
  // Drops the entries whose value is the transaction (it answered finally or
  // was retired); client transactions change nothing.
  void remove_transaction(const transaction::TransactionId& id);
  // Drops the dialog's entries (the dialog is gone).
  void forget_dialog(DialogHandle dialog) {
    reinvites_.erase(pack(dialog));
    updates_.erase(pack(dialog));
  }

 private:
  using Map = std::unordered_map<uint64_t, SlotHandle>;
  static uint64_t pack(SlotHandle handle) { return uint64_t{handle.index} << 32 | handle.generation; }
  static uint64_t pack(DialogHandle handle) { return uint64_t{handle.index} << 32 | handle.generation; }
  static std::optional<SlotHandle> find(const Map& map, DialogHandle dialog);

  std::unordered_set<uint64_t> pending_invites_;
  std::unordered_map<uint64_t, TimerKey> answer_deadlines_;
  Map reinvites_;
  Map updates_;
};

}  // namespace tavrin::endpoint
