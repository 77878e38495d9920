// InviteTable: the INVITE transactions under way inside dialogs. For each
// re-INVITE this end sent: its dialog, the INVITE, whether a 2xx and whether
// any final response arrived, and the ACK of its 2xx once sent with where it
// went (resent for every retransmitted 2xx); the one client INVITE of each
// dialog; and the server transactions of a re-INVITE and of an UPDATE being
// answered in a dialog. Keys and values are slot handles.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/dialog/dialog_handle.hpp"
#include "core/endpoint/request_target.hpp"
#include "core/sip/raw_message.hpp"
#include "core/transaction/transaction_id.hpp"

namespace tavrin::dialog {
using transaction::SlotHandle;
}

namespace tavrin::dialog {

class DialogTable;

struct InviteEntry {
  DialogHandle dialog;
  std::optional<std::pair<sip::RawMessage, endpoint::RequestTarget>> ack;
  sip::RawMessage invite;
  bool answered = false;
  bool final_response = false;
};

class InviteTable {
 public:
  // A re-INVITE sent in `dialog`; replaces an entry of the same transaction
  // and the dialog's earlier client INVITE.
  void insert(SlotHandle invite_transaction, DialogHandle dialog, sip::RawMessage invite);
  InviteEntry* entry(SlotHandle invite_transaction);
  const InviteEntry* entry(SlotHandle invite_transaction) const;
  // Stores the ACK of the re-INVITE's 2xx; dropped when the entry is gone.
  void record_ack(SlotHandle invite_transaction, sip::RawMessage ack, const endpoint::RequestTarget& target);
  // Whether an INVITE this end sent in the dialog still waits for its final
  // response or for the ACK of its 2xx (the glare test of RFC 3261 section 14.1).
  bool in_progress(DialogHandle dialog, const DialogTable& dialogs) const;

  // The INVITE server transaction of a re-INVITE being answered in the dialog.
  void set_server_invite(DialogHandle dialog, SlotHandle transaction);
  std::optional<SlotHandle> server_invite(DialogHandle dialog) const;
  // Records the non-INVITE server transaction of an UPDATE received in the
  // dialog; gives the one recorded before.
  std::optional<SlotHandle> set_update_transaction(DialogHandle dialog, uint32_t index, uint32_t generation);
  std::optional<SlotHandle> update_transaction(DialogHandle dialog) const;

  // Drops what names the transaction: a client INVITE's entry and its
  // dialog's pointer to it; every re-INVITE (InviteServer) or UPDATE
  // (NonInviteServer) entry whose value it is.
  void remove_transaction(const transaction::TransactionId& id);

  // Drops every entry of the dialog (the dialog is gone).
  void forget_dialog(DialogHandle dialog);

  size_t entries() const { return entries_.size(); }

 private:
  static uint64_t pack(SlotHandle handle) { return uint64_t{handle.index} << 32 | handle.generation; }
  static uint64_t pack(DialogHandle handle) { return uint64_t{handle.index} << 32 | handle.generation; }

  std::unordered_map<uint64_t, InviteEntry> entries_;
  std::unordered_map<uint64_t, SlotHandle> client_by_dialog_;
  std::unordered_map<uint64_t, SlotHandle> server_invites_;
  std::unordered_map<uint64_t, SlotHandle> updates_;
};

}  // namespace tavrin::dialog
