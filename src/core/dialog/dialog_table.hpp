// DialogTable: every dialog of the endpoint in generation-checked slots, the
// dialog sets that the responses to one outgoing INVITE create (one dialog
// per To tag, RFC 3261 section 13.2.2.4), the index from DialogId to handle,
// the map from an INVITE client transaction to its set, and the count of
// sets still holding a reservation against the dialog limit.
//
// A dialog created as UAS is Owned by its slot; one created by a response
// lives InSet and the slot names the set. A stale handle finds nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/dialog/dialog.hpp"
#include "core/dialog/dialog_error.hpp"
#include "core/dialog/dialog_handle.hpp"
#include "core/dialog/dialog_id.hpp"
#include "core/endpoint/request_target.hpp"
#include "core/sip/raw_message.hpp"
#include "core/transaction/slab.hpp"
#include "util/ip_address.hpp"

namespace tavrin::dialog {

using transaction::SlotHandle;

struct InSet {
  uint32_t set_index = 0;
  uint32_t set_generation = 0;
};

struct DialogSlot {
  // Further addresses of the next hop, tried in order when its flow fails.
  std::vector<util::SocketAddress> alternatives;
  std::variant<Dialog, InSet> place;
  std::optional<uint32_t> ack_cseq;
  std::optional<uint32_t> last_ack_cseq;
  std::optional<endpoint::RequestTarget> next_hop;
  std::optional<endpoint::RequestTarget> ack_target;
  DialogId id;
  uint64_t pending_requests = 0;
  std::optional<SlotHandle> ack_transaction;
};

struct SetDialog {
  Dialog dialog;
  std::optional<sip::RawMessage> sent_ack;
};

// What one response to a set's INVITE did.
struct DialogSetOutcome {
  enum Kind : uint8_t { Created, Updated, Failed, Ignored };
  Kind kind = Ignored;
  DialogId id;  // Created and Updated
};

struct DialogSet {
  std::vector<SetDialog> dialogs;
  sip::RawMessage request;
  bool over_tls = false;
  bool failed = false;
  bool closed = false;
  uint64_t dialogs_held = 0;
  std::optional<SlotHandle> transaction;
  bool reserved = false;
  bool final_seen = false;
  bool answered = false;

  // Replaces the sent ACK of the set's dialog with the id; NoSuchDialog when none has it.
  std::expected<void, DialogError> record_ack(const DialogId& id, sip::RawMessage ack);
  // A response to the set's INVITE: the first 300-699 ends every early
  // dialog (Failed); a 101-299 with a To tag updates the dialog of that tag
  // or, when `create_allowed`, makes a new one (RFC 3261 section 13.2.2.4).
  std::expected<DialogSetOutcome, DialogError> on_response(const sip::RawMessage& response, bool create_allowed);
};

// What the user agent reads of a dialog.
struct DialogSnapshot {
  std::optional<uint32_t> local_cseq;
  std::optional<uint32_t> remote_cseq;
  sip::SipUri remote_target;
  SharedText call_id;
  SharedText local_tag;
  RouteSet route_set;
  SharedText remote_tag;
  bool secure = false;
  DialogState state = DialogState::Early;
};

class DialogTable {
 public:
  const Dialog* get(DialogHandle handle) const;
  Dialog* get_mut(DialogHandle handle);
  const DialogSlot* slot(DialogHandle handle) const;
  DialogSlot* slot_mut(DialogHandle handle);

  // The set of an INVITE this end sends: holds one reservation until its
  // first dialog or final failure. Returns the set's index and generation.
  SlotHandle insert_early(sip::RawMessage request, bool over_tls, SlotHandle invite_transaction);
  // Stores a slot; the caller then enters its id with index_dialog.
  DialogHandle insert_slot(DialogSlot slot);
  void index_dialog(const DialogId& id, DialogHandle handle) { index_.insert_or_assign(id, handle); }
  std::optional<DialogHandle> find(const DialogIdView& id) const;
  std::optional<DialogHandle> find(const DialogId& id) const { return find(id.view()); }
  // The dialog of a received request (DialogId::from_request's id), read in
  // place; nothing when the request names none or no such dialog is held.
  std::optional<DialogHandle> find_for_request(const sip::RawMessage& request) const;
  // Empties a slot (the first steps of forgetting a dialog); false for a stale handle.
  bool remove_slot(DialogHandle handle);

  const DialogSet* set(SlotHandle handle) const { return sets_.get(handle); }
  DialogSet* set_mut(SlotHandle handle) { return sets_.get(handle); }
  std::optional<SlotHandle> set_of_invite(SlotHandle invite_transaction) const;
  // Drops the map entry of a retired INVITE client transaction.
  void forget_invite(SlotHandle invite_transaction);
  // Removes a set that holds no dialog any more, with its reservation.
  void remove_set(SlotHandle set);

  // For an InSet slot whose set is live, stores the ACK in the set and the target in the slot.
  void record_ack(DialogHandle handle, sip::RawMessage ack, const endpoint::RequestTarget& target);

  std::optional<DialogSnapshot> snapshot(DialogHandle handle) const;

  uint64_t live_slots() const { return slots_.live(); }
  uint64_t live_sets() const { return sets_.live(); }
  uint64_t reservations() const { return reservations_; }
  // Gives up a set's reservation (first dialog, first final failure, retirement).
  void release_reservation(SlotHandle set);

  transaction::Slab<DialogSlot>& slots_for_test() { return slots_; }

 private:
  const Dialog* dialog_in(const DialogSlot& slot) const;

  transaction::Slab<DialogSlot> slots_;
  transaction::Slab<DialogSet> sets_;
  std::unordered_map<DialogId, DialogHandle, DialogIdHash, DialogIdEqual> index_;
  std::unordered_map<uint64_t, SlotHandle> set_map_;
  uint64_t reservations_ = 0;
};

// Live slots + INVITEs that may still create a dialog + reservations, saturating.
uint64_t dialog_occupancy(const DialogTable& table, uint64_t pending_invites);

}  // namespace tavrin::dialog
