// The operations through which the user agent answers requests held by
// server transactions and ends dialogs. A dialog made by an answer exists
// only once the transaction took that answer, so a refused answer leaves no
// dialog behind to hold a place against the dialog limit.
#include "core/endpoint/endpoint.hpp"
#include "core/sip/sequence_values.hpp"
#include "core/endpoint/request_handling.hpp"
#include "core/sip/name_addr.hpp"

namespace tavrin::endpoint {

using dialog::RespondError;
using transaction::TransactionKind;

namespace {

// When this holds, respond_invite turns down statuses 101 to 199 with MustBeReliable.
bool requires_100rel(const sip::RawMessage& request) {
  return sip::has_option_tag(sip::HeaderElements(request, sip::HeaderKind::Require), "100rel");
}

}  // namespace

// Sends one answer to a held INVITE and returns the dialog it made, if it made one. The steps are
// ordered: the transaction must take the answer before a dialog is established, and the early
// dialog and the tables are settled after sending.
std::expected<std::optional<DialogHandle>, RespondError> Endpoint::respond_invite(const TransactionId& transaction,
                                                                                 const sip::ResponseBuilder& builder,
                                                                                 util::Instant now) {
  now_ = now;
  const transaction::InviteServerTransaction* invite =
      transaction.kind == TransactionKind::InviteServer ? transactions_.invite_server(transaction.slot()) : nullptr;
  if (invite == nullptr) return std::unexpected(RespondError::NoSuchTransaction);
  // Request and target are copied because both are used after the answer has gone through the
  // transaction, when the invite pointer is no longer relied on.
  const sip::RawMessage request = invite->request();
  const RequestTarget target = invite->target();
  std::string tag;
  if (builder.to_tag) {
    tag = *builder.to_tag;
    remember_local_tag(transaction, tag);
  } else {
    tag = local_tag_for(transaction);
  }
  auto response = build_response(request, builder, tag);
  if (!response) return std::unexpected(RespondError::build(response.error()));
  const uint16_t status = builder.status;
  // 100 makes no dialog, 180 and 200 do, and 486 does not.
  const bool makes_dialog = status >= 101 && status < 300;
  if (status >= 101 && status < 200 && requires_100rel(request)) return std::unexpected(RespondError::MustBeReliable);
  // A final answer ends the work on provisional responses before it is itself sent.
  if (status >= 200) retire_provisionals(transaction.slot());
  std::optional<DialogHandle> early;
  // A final refusal must also end the dialog an earlier provisional made, so its handle is looked
  // up before the transaction is changed.
  if (status >= 300) early = dialog_of_server_transaction(transaction.slot());

  // Looked up again, since the calls in between work on the endpoint's state.
  transaction::InviteServerTransaction* live = transactions_.invite_server(transaction.slot());
  if (live == nullptr) return std::unexpected(RespondError::NoSuchTransaction);
  auto action = live->send_response(*response, now);
  // The transaction did not take the answer, and returning here means no dialog has been made for
  // it.
  if (!action.message) return std::unexpected(RespondError::TooLate);
  std::optional<DialogHandle> dialog;
  if (makes_dialog) dialog = establish_server_dialog(request, tag, status, target);
  transmit_and_settle(action, target, transaction);

  // The ACK to a 2xx carries the CSeq number of its INVITE, so the dialog keeps that number and
  // the transaction slot to match the ACK with.
  if (dialog && status >= 200) {
    if (dialog::DialogSlot* slot = dialogs_.slot_mut(*dialog)) {
      if (auto cseq = request.cseq()) slot->ack_cseq = cseq->number;
      slot->ack_transaction = transaction.slot();
    }
  }
  // The early dialog is left in place while a reliable provisional of this transaction still
  // awaits acknowledgement.
  if (early && !provisionals_.has_unacknowledged(transaction.slot())) {
    if (dialog::Dialog* ended = dialogs_.get_mut(*early)) ended->state = dialog::DialogState::Ended;
    forget_dialog(*early, DialogEnd::Refused);
  }
  // A provisional that made a dialog already takes the INVITE off the pending list, while the
  // invite table keeps the transaction until a final answer.
  if (dialog || status >= 200) server_requests_.remove_pending_invite(transaction.slot());
  if (status >= 200) invite_table_.remove_transaction(transaction);
  return dialog;
}

// Follows the INVITE path without dialogs or provisional handling. The transaction is looked up
// again before sending, and TooLate means it took no further answer.
std::expected<void, RespondError> Endpoint::respond_non_invite(const TransactionId& transaction,
                                                               const sip::ResponseBuilder& builder, util::Instant now) {
  now_ = now;
  const transaction::NonInviteServerTransaction* server =
      transaction.kind == TransactionKind::NonInviteServer ? transactions_.non_invite_server(transaction.slot())
                                                           : nullptr;
  if (server == nullptr) return std::unexpected(RespondError::NoSuchTransaction);
  const RequestTarget target = server->target();
  const std::string tag = local_tag_for(transaction);
  // The transaction's request, read in place: nothing below needs it once
  // the answer is written.
  auto response = build_response(server->request(), builder, tag);
  if (!response) return std::unexpected(RespondError::build(response.error()));
  transaction::NonInviteServerTransaction* live = transactions_.non_invite_server(transaction.slot());
  if (live == nullptr) return std::unexpected(RespondError::NoSuchTransaction);
  auto action = live->send_response(*response, now);
  if (!action.message) return std::unexpected(RespondError::TooLate);
  transmit_and_settle(action, target, transaction);
  if (builder.status >= 200) invite_table_.remove_transaction(transaction);
  return {};
}

// Makes a dialog out of a NOTIFY held by its server transaction. The local tag is the one already
// in the request's To, so a NOTIFY without a tag there gives none.
std::optional<DialogHandle> Endpoint::accept_subscription(const TransactionId& notify,
                                                          std::optional<uint32_t> cseq_floor) {
  const transaction::NonInviteServerTransaction* server =
      notify.kind == TransactionKind::NonInviteServer ? transactions_.non_invite_server(notify.slot()) : nullptr;
  if (server == nullptr) return std::nullopt;
  const sip::RawMessage request = server->request();
  const std::string tag = request_to_tag(request);
  if (tag.empty()) return std::nullopt;
  auto handle = establish_server_dialog(request, tag, 200, server->target());
  if (!handle) return std::nullopt;
  if (cseq_floor && *cseq_floor != 0) {
    dialog::Dialog* dialog = dialogs_.get_mut(*handle);
    // The floor only raises the number. With a floor of 9, a local CSeq of 5 or an unset one
    // becomes 9, while 12 stays; a floor of 0 is ignored.
    if (dialog != nullptr && (!dialog->local_cseq || *dialog->local_cseq < *cseq_floor)) {
      dialog->local_cseq = *cseq_floor;
    }
  }
  return handle;
}

// Only a REFER without a To tag makes a dialog here, as a tag means it was sent inside one. The
// local tag comes from local_tag_for, which respond_non_invite also uses for its answer.
std::optional<DialogHandle> Endpoint::accept_refer(const TransactionId& refer) {
  const transaction::NonInviteServerTransaction* server =
      refer.kind == TransactionKind::NonInviteServer ? transactions_.non_invite_server(refer.slot()) : nullptr;
  if (server == nullptr) return std::nullopt;
  const sip::RawMessage request = server->request();
  auto to = request.to_header();
  if (!to || to->tag()) return std::nullopt;
  const std::string tag = local_tag_for(refer);
  return establish_server_dialog(request, tag, 200, server->target());
}

// The state is set to Ended before the dialog is forgotten, as in respond_invite, but the reason
// given is Closed and not Refused.
void Endpoint::drop_dialog(DialogHandle handle) {
  if (dialog::Dialog* dialog = dialogs_.get_mut(handle)) dialog->state = dialog::DialogState::Ended;
  forget_dialog(handle, DialogEnd::Closed);
}

}  // namespace tavrin::endpoint
