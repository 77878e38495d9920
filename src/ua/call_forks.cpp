// Forks of a call's INVITE: every dialog a response of the INVITE makes gets
// a call (the first binds to the call that sent it, each further one makes a
// sibling call and CallForked), the first answer is recorded so that later
// branches are turned away, and a 2xx from another branch after the answer
// is acknowledged and ended with a BYE that says the call was completed
// elsewhere.
#include "ua/user_agent.hpp"

namespace tavrin::ua {

std::optional<CallId> UserAgent::call_for_invite_dialog(transaction::SlotHandle invite,
                                                        std::optional<dialog::DialogHandle> dialog) {
  // Once an answer settled the forks, only its own dialog is heard.
  if (const AnsweredInvite* answered = answered_invite(invite); answered && dialog && !(answered->dialog == *dialog)) {
    return std::nullopt;
  }
  std::optional<CallId> id = call_of_invite_client(invite);
  if (!id) return std::nullopt;
  Call* held = find_call(*id);
  if (held == nullptr || held->incoming) return std::nullopt;
  if (!dialog) return id;
  if (auto bound = call_of_dialog(*dialog)) return bound;
  if (!held->dialog) {
    calls_.bind_dialog(*id, *dialog);
    return id;
  }
  // Another branch of the INVITE: a call of its own, a copy of the first
  // without what belongs to the first call's dialog or to its links.
  Call sibling = *held;
  sibling.dialog = dialog;
  sibling.fork_of = held->fork_of.value_or(*id);
  sibling.acked = false;
  sibling.answer_taken = false;
  sibling.pending_prack.reset();
  sibling.pending_prack_of.reset();
  sibling.session_change = SessionChange{};
  sibling.outgoing_refer = OutgoingRefer{};
  sibling.refer_notify.reset();
  sibling.transfer_of.reset();
  sibling.consulting_for.reset();
  sibling.consultation.reset();
  sibling.remote_focus = RemoteFocus{};
  sibling.update_allowed = false;
  CallId made = insert_call(std::move(sibling));
  map_dialog(*dialog, made);
  events_.push_back(agent_events::CallForked{*id, made});
  return made;
}

const AnsweredInvite* UserAgent::answered_invite(transaction::SlotHandle invite) const {
  return calls_.answered_invite(invite);
}

void UserAgent::note_answered_invite(CallId id, transaction::SlotHandle invite, dialog::DialogHandle dialog,
                                     bool described) {
  calls_.note_answered_invite(invite, AnsweredInvite{dialog, described});
  Call* held = find_call(id);
  if (held == nullptr || !held->fork_of) return;
  const CallId first = *held->fork_of;
  // The fork that answered takes the first call's place.
  map_invite_client(invite, id);
  if (Call* sender = find_call(first)) {
    held->transfer_of = std::exchange(sender->transfer_of, std::nullopt);
    held->consulting_for = std::exchange(sender->consulting_for, std::nullopt);
    if (held->consulting_for) note_call_link(*held->consulting_for, id);
  }
  // The calls consulting through the first call, and the transfers
  // reporting on it, follow the fork.
  for (CallId other_id : calls_.links(first)) {
    Call* other = find_call(other_id);
    if (other != nullptr && other->consultation == first) {
      other->consultation = id;
      note_call_link(id, other_id);
    }
  }
  for (CallId holder : calls_.holders_of_placed(first)) {
    if (ReferNotify* record = referral_record(holder); record != nullptr && record->placed_call == first) {
      record->placed_call = id;
      calls_.note_placed_call(holder, id);
    }
  }
}

bool UserAgent::settle_late_fork(transaction::SlotHandle invite, dialog::DialogHandle dialog, util::Instant now) {
  const AnsweredInvite* answered = answered_invite(invite);
  if (answered == nullptr || answered->dialog == dialog) return false;
  // An undescribed call would owe this branch an answer in the ACK: it gets nothing.
  if (!answered->described) return true;
  acknowledge_and_end(dialog, ReasonValue::sip(200, "Call completed elsewhere"), now);
  return true;
}

void UserAgent::acknowledge_and_end(dialog::DialogHandle dialog, std::optional<ReasonValue> reason, util::Instant now) {
  if (ack_parked(dialog)) return;
  if (auto acknowledged = endpoint_.acknowledge(dialog, nullptr, now); !acknowledged) {
    if (!needs_stream(acknowledged.error())) return;
    park_oversize_request(ParkedRequest{.kind = ParkedKind::InviteAck, .dialog = dialog});
  }
  send_bye(dialog, std::move(reason), now);
}

}  // namespace tavrin::ua
