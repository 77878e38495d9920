// The operations through which the user agent sends: a dialog-creating
// INVITE within the dialog limit, requests outside dialogs, requests inside
// a dialog (BYE ending it at once, re-INVITEs refused while an INVITE of
// either end is under way), and the ACKs of the 2xx of INVITEs and
// re-INVITEs, which go without a transaction and are kept for the 2xx's
// retransmissions.
#include "core/endpoint/endpoint.hpp"
#include "core/sip/sequence_values.hpp"

namespace tavrin::endpoint {

// Takes the user agent's requests from call to wire. Requests that expect a response are prepared,
// started in a client transaction by send_request and, inside a dialog, bound to that dialog by
// their transaction id. The two ACK operations skip send_request: they store the finished message
// and target first, then transmit them directly. In-dialog operations need a live slot with a next
// hop, and a failure before send_request returns without binding or ending anything. The occupancy
// count computed here is the limit that send_invite_with tests.
uint64_t Endpoint::dialog_occupancy() const {
  return dialog::dialog_occupancy(dialogs_, server_requests_.pending_invites());
}

std::expected<TransactionId, SendError> Endpoint::send_invite_with(const sip::OutgoingRequest& request,
                                                                   const auth::Credentials* credentials,
                                                                   util::Instant now) {
  now_ = now;
  // Tested before anything is built. With max_dialogs at 2, an occupancy of 1 lets the INVITE
  // through and 2 refuses it; a limit of 0 refuses every INVITE.
  if (dialog_occupancy() >= config_.max_dialogs) return std::unexpected(SendError::limit_reached(config_.max_dialogs));
  auto prepared = prepare_request(request, credentials);
  if (!prepared) return std::unexpected(prepared.error());
  // The false selects an INVITE transaction, and the absent dialog marks it as a dialog-creating
  // INVITE, not a re-INVITE.
  return send_request(false, std::move(prepared->message), prepared->target, std::nullopt, now, prepared->branch);
}

std::expected<TransactionId, SendError> Endpoint::send_out_of_dialog_with(const sip::OutgoingRequest& request,
                                                                          const auth::Credentials* credentials,
                                                                          util::Instant now) {
  now_ = now;
  auto prepared = prepare_request(request, credentials);
  if (!prepared) return std::unexpected(prepared.error());
  // Unlike send_invite_with, this path does not test the dialog limit.
  return send_request(true, std::move(prepared->message), prepared->target, std::nullopt, now, prepared->branch);
}

std::expected<TransactionId, SendError> Endpoint::send_in_dialog(DialogHandle handle, const sip::DialogRequest& request,
                                                                 util::Instant now) {
  now_ = now;
  auto method = sip::Method::parse(request.method);
  if (!method) return std::unexpected(SendErrorKind::WrongMethod);
  const dialog::DialogSlot* slot = dialogs_.slot(handle);
  if (slot == nullptr || !slot->next_hop) return std::unexpected(SendErrorKind::NoSuchDialog);
  // A copy, so routing below does not depend on the slot pointer staying valid across the later
  // calls.
  const RequestTarget next_hop = *slot->next_hop;
  dialog::Dialog* dialog = dialogs_.get_mut(handle);
  if (dialog == nullptr) return std::unexpected(SendErrorKind::NoSuchDialog);
  auto fields = dialog::prepare_request(*dialog, *method);
  if (!fields) return std::unexpected(SendError::dialog(fields.error()));
  auto routed = route_request(*fields, next_hop, &request, {});
  if (!routed) return std::unexpected(routed.error());
  auto sent = send_request(true, std::move(routed->message), routed->target, std::nullopt, now, routed->branch);
  if (!sent) return std::unexpected(sent.error());
  // The id exists only once the transaction has started, so the binding comes last. Response
  // handling finds the dialog again through transaction_dialog; without this entry a response
  // could not refresh or end it.
  bind_transaction_to_dialog(*sent, handle);
  return *sent;
}

std::expected<TransactionId, SendError> Endpoint::send_bye(DialogHandle handle, const sip::DialogRequest& request,
                                                           util::Instant now) {
  auto method = sip::Method::parse(request.method);
  // Checked before send_in_dialog, because the dialog is removed below whatever the method was.
  // When sending fails, the dialog stays as it was and the BYE can be tried again.
  if (!method || !method->is(sip::Method::Bye)) return std::unexpected(SendErrorKind::WrongMethod);
  auto sent = send_in_dialog(handle, request, now);
  if (!sent) return std::unexpected(sent.error());
  if (dialog::Dialog* dialog = dialogs_.get_mut(handle)) dialog->state = dialog::DialogState::Ended;
  // Removes the dialog but leaves the BYE's client transaction alone, so the returned id stays
  // usable after the handle has gone stale.
  forget_dialog(handle, DialogEnd::LocalBye);
  return *sent;
}

std::expected<TransactionId, SendError> Endpoint::send_reinvite(DialogHandle handle, const sip::DialogRequest& request,
                                                                util::Instant now) {
  now_ = now;
  if (!request.contact) return std::unexpected(SendError::missing_field("Contact"));
  const dialog::DialogSlot* slot = dialogs_.slot(handle);
  if (slot == nullptr || !slot->next_hop) return std::unexpected(SendErrorKind::NoSuchDialog);
  const RequestTarget next_hop = *slot->next_hop;
  // in_progress covers an INVITE this end sent, server_invite one it received. Both are tested
  // before the dialog prepares a request, so a refused re-INVITE takes nothing from the dialog.
  if (invite_table_.in_progress(handle, dialogs_) || invite_table_.server_invite(handle)) {
    return std::unexpected(SendErrorKind::InviteInProgress);
  }
  dialog::Dialog* dialog = dialogs_.get_mut(handle);
  if (dialog == nullptr) return std::unexpected(SendErrorKind::NoSuchDialog);
  // The method is fixed here; request.method is not parsed as it is in send_in_dialog.
  auto fields = dialog::prepare_request(*dialog, sip::Method(sip::Method::Invite));
  if (!fields) return std::unexpected(SendError::dialog(fields.error()));
  auto routed = route_request(*fields, next_hop, &request, {});
  if (!routed) return std::unexpected(routed.error());
  // Passing the handle is what makes send_request treat this INVITE as a re-INVITE.
  auto sent = send_request(false, std::move(routed->message), routed->target, handle, now, routed->branch);
  if (!sent) return std::unexpected(sent.error());
  bind_transaction_to_dialog(*sent, handle);
  return *sent;
}

std::expected<void, dialog::AckError> Endpoint::acknowledge(DialogHandle handle, const sip::SharedBytes& body,
                                                            util::Instant now) {
  using dialog::AckError;
  now_ = now;
  const dialog::DialogSlot* slot = dialogs_.slot(handle);
  const auto* in_set = slot != nullptr ? std::get_if<dialog::InSet>(&slot->place) : nullptr;
  // Covers both a stale handle and a dialog that lives outside a set, so an unknown handle reports
  // NotOurCall here, not NoSuchDialog.
  if (in_set == nullptr) return std::unexpected(AckError::NotOurCall);
  if (!slot->next_hop) return std::unexpected(AckError::NoSuchDialog);
  const RequestTarget next_hop = *slot->next_hop;
  // The generation goes with the index so that a set stored later at the same index is not
  // mistaken for this one.
  const dialog::DialogSet* set = dialogs_.set({in_set->set_index, in_set->set_generation});
  if (set == nullptr) return std::unexpected(AckError::NoSuchDialog);
  const dialog::SetDialog* member = nullptr;
  for (const auto& candidate : set->dialogs) {
    if (candidate.dialog.id == slot->id) member = &candidate;
  }
  if (member == nullptr) return std::unexpected(AckError::NoSuchDialog);
  // One ACK per dialog: a second call is refused, and repeats for a retransmitted 2xx come from
  // the stored copy.
  if (member->sent_ack) return std::unexpected(AckError::AlreadyAcknowledged);
  auto fields = dialog::prepare_ack(member->dialog, set->request);
  if (!fields) return std::unexpected(AckError::NotAnswered);
  auto routed = route_request(*fields, next_hop, nullptr, body);
  if (!routed) return std::unexpected(AckError::build(routed.error()));
  // Stored before it is sent, and not moved, since the transmit below needs the same message. A
  // repeat then carries identical bytes, branch included, to the same target.
  dialogs_.record_ack(handle, routed->message, routed->target);
  transmit_request(routed->message, routed->target);
  return {};
}

std::expected<void, dialog::AckError> Endpoint::acknowledge_reinvite(const TransactionId& invite,
                                                                     const sip::SharedBytes& body, util::Instant now) {
  using dialog::AckError;
  now_ = now;
  const dialog::InviteEntry* entry = invite_table_.entry(invite.slot());
  // A slot is just an index and a generation, and transactions of another kind may carry the same
  // pair, so the kind is compared too.
  if (entry == nullptr || invite.kind != transaction::TransactionKind::InviteClient) {
    return std::unexpected(AckError::NoSuchDialog);
  }
  if (!entry->answered) return std::unexpected(AckError::NotAnswered);
  if (entry->ack) return std::unexpected(AckError::AlreadyAcknowledged);
  const dialog::DialogSlot* slot = dialogs_.slot(entry->dialog);
  const dialog::Dialog* dialog = dialogs_.get(entry->dialog);
  if (slot == nullptr || !slot->next_hop || dialog == nullptr) return std::unexpected(AckError::NoSuchDialog);
  // Built from the re-INVITE itself because RFC 3261 gives an ACK the CSeq number of its INVITE.
  // If the re-INVITE had 5 and a later request in the dialog used 6, the ACK still carries 5.
  auto fields = dialog::prepare_ack(*dialog, entry->invite);
  if (!fields) return std::unexpected(AckError::NotAnswered);
  auto routed = route_request(*fields, *slot->next_hop, nullptr, body);
  if (!routed) return std::unexpected(AckError::build(routed.error()));
  invite_table_.record_ack(invite.slot(), routed->message, routed->target);
  transmit_request(routed->message, routed->target);
  return {};
}

}  // namespace tavrin::endpoint
