// The dialog table.
#include "core/dialog/dialog_table.hpp"

namespace tavrin::dialog {

namespace {

uint64_t pack(SlotHandle handle) { return uint64_t{handle.index} << 32 | handle.generation; }

uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::string_view state_name(DialogState state) {
  switch (state) {
    case DialogState::Early: return "Early";
    case DialogState::Confirmed: return "Confirmed";
    case DialogState::Ended: return "Ended";
  }
  return "";
}

std::expected<void, DialogError> DialogSet::record_ack(const DialogId& id, sip::RawMessage ack) {
  for (auto& entry : dialogs) {
    if (entry.dialog.id == id) {
      entry.sent_ack = std::move(ack);
      return {};
    }
  }
  return std::unexpected(DialogError::NoSuchDialog);
}

const Dialog* DialogTable::dialog_in(const DialogSlot& slot) const {
  if (const auto* owned = std::get_if<Dialog>(&slot.place)) return owned;
  const auto& in_set = std::get<InSet>(slot.place);
  const DialogSet* set = sets_.get({in_set.set_index, in_set.set_generation});
  if (set == nullptr) return nullptr;
  for (const auto& entry : set->dialogs) {
    if (entry.dialog.id == slot.id) return &entry.dialog;
  }
  return nullptr;
}

const Dialog* DialogTable::get(DialogHandle handle) const {
  const DialogSlot* found = slots_.get({handle.index, handle.generation});
  return found ? dialog_in(*found) : nullptr;
}

Dialog* DialogTable::get_mut(DialogHandle handle) { return const_cast<Dialog*>(std::as_const(*this).get(handle)); }

const DialogSlot* DialogTable::slot(DialogHandle handle) const { return slots_.get({handle.index, handle.generation}); }

DialogSlot* DialogTable::slot_mut(DialogHandle handle) { return slots_.get({handle.index, handle.generation}); }

SlotHandle DialogTable::insert_early(sip::RawMessage request, bool over_tls, SlotHandle invite_transaction) {
  DialogSet set{{}, std::move(request), over_tls, false, false, 0, invite_transaction, true, false, false};
  SlotHandle handle = sets_.insert(std::move(set));
  set_map_.insert_or_assign(pack(invite_transaction), handle);
  reservations_ = add_saturating(reservations_, 1);
  return handle;
}

DialogHandle DialogTable::insert_slot(DialogSlot slot) {
  SlotHandle handle = slots_.insert(std::move(slot));
  return {handle.index, handle.generation};
}

std::optional<DialogHandle> DialogTable::find(const DialogIdView& id) const {
  auto found = index_.find(id);
  if (found == index_.end()) return std::nullopt;
  return found->second;
}

std::optional<SlotHandle> DialogTable::set_of_invite(SlotHandle invite_transaction) const {
  auto found = set_map_.find(pack(invite_transaction));
  if (found == set_map_.end()) return std::nullopt;
  return found->second;
}

void DialogTable::forget_invite(SlotHandle invite_transaction) { set_map_.erase(pack(invite_transaction)); }

void DialogTable::remove_set(SlotHandle set_handle) {
  release_reservation(set_handle);
  sets_.remove(set_handle);
}

void DialogTable::release_reservation(SlotHandle set_handle) {
  DialogSet* set = sets_.get(set_handle);
  if (set == nullptr || !set->reserved) return;
  set->reserved = false;
  if (reservations_ > 0) --reservations_;
}

bool DialogTable::remove_slot(DialogHandle handle) {
  auto taken = slots_.remove({handle.index, handle.generation});
  if (!taken) return false;
  auto indexed = index_.find(taken->id);
  if (indexed != index_.end() && indexed->second == handle) index_.erase(indexed);
  if (const auto* in_set = std::get_if<InSet>(&taken->place)) {
    SlotHandle set_handle{in_set->set_index, in_set->set_generation};
    DialogSet* set = sets_.get(set_handle);
    if (set != nullptr) {
      uint64_t held_before = set->dialogs_held;
      if (set->dialogs_held > 0) --set->dialogs_held;
      if (held_before < 2) {
        if (!set->transaction) {
          if (set->reserved && reservations_ > 0) --reservations_;
          sets_.remove(set_handle);
        } else if (!set->final_seen && !set->answered && !set->reserved) {
          set->reserved = true;
          reservations_ = add_saturating(reservations_, 1);
        }
      }
    }
  }
  return true;
}

void DialogTable::record_ack(DialogHandle handle, sip::RawMessage ack, const endpoint::RequestTarget& target) {
  DialogSlot* found = slot_mut(handle);
  if (found == nullptr) return;
  const auto* in_set = std::get_if<InSet>(&found->place);
  if (in_set == nullptr) return;
  DialogSet* set = sets_.get({in_set->set_index, in_set->set_generation});
  if (set == nullptr) return;
  if (set->record_ack(found->id, std::move(ack))) found->ack_target = target;
}

std::optional<DialogSnapshot> DialogTable::snapshot(DialogHandle handle) const {
  const Dialog* dialog = get(handle);
  if (dialog == nullptr) return std::nullopt;
  RouteSet routes = std::make_shared<const std::vector<sip::SipUri>>(
      dialog->route_set ? *dialog->route_set : std::vector<sip::SipUri>{});
  return DialogSnapshot{dialog->local_cseq, dialog->remote_cseq, dialog->remote_target, dialog->id.call_id,
                        dialog->id.local_tag, std::move(routes), dialog->id.remote_tag, dialog->secure,
                        dialog->state};
}

uint64_t dialog_occupancy(const DialogTable& table, uint64_t pending_invites) {
  return add_saturating(add_saturating(table.live_slots(), pending_invites), table.reservations());
}

}  // namespace tavrin::dialog
