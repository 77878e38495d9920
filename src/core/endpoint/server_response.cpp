// Answers through server transactions: the send step of either machine with
// what it queues, the endpoint's own bare answers, the answers a user
// agent's builder describes, the answer deadline of non-INVITE requests, the
// server timers, and the retirement of a server transaction.
#include "core/endpoint/endpoint.hpp"
#include "core/endpoint/request_handling.hpp"
#include "core/sip/serialiser.hpp"

namespace tavrin::endpoint {

using transaction::InviteServerTransaction;
using transaction::NonInviteServerTransaction;
using transaction::TransactionAction;
using transaction::TransactionKind;

namespace {

bool is_final(const sip::RawMessage& response) {
  auto status = response.status();
  return status && status->value >= 200;
}

}  // namespace

void Endpoint::send_server_response(const TransactionId& id, const sip::RawMessage& response, util::Instant now) {
  TransactionAction action;
  RequestTarget target;
  if (id.kind == TransactionKind::InviteServer) {
    InviteServerTransaction* invite = transactions_.invite_server(id.slot());
    if (invite == nullptr) return;
    action = invite->send_response(response, now);
    target = invite->target();
    if (action.message && is_final(response)) server_requests_.remove_pending_invite(id.slot());
  } else if (id.kind == TransactionKind::NonInviteServer) {
    NonInviteServerTransaction* server = transactions_.non_invite_server(id.slot());
    if (server == nullptr) return;
    action = server->send_response(response, now);
    target = server->target();
  } else {
    return;
  }
  // A final answer ends the glare records of a re-INVITE or UPDATE.
  if (action.message && is_final(response)) invite_table_.remove_transaction(id);
  transmit_and_settle(action, target, id);
}

void Endpoint::answer_with_status(const TransactionId& id, uint16_t status, util::Instant now) {
  if (id.kind != TransactionKind::InviteServer && id.kind != TransactionKind::NonInviteServer) return;
  const sip::RawMessage* stored = transactions_.request(id);
  if (stored == nullptr) return;
  // The tag kept for the transaction is read in place; a new one is made
  // (and kept) only when there is none.
  const std::string* kept = transactions_.local_tag(id);
  const std::string made = kept == nullptr ? local_tag_for(id) : std::string();
  const std::string_view tag = kept != nullptr ? std::string_view(*kept) : std::string_view(made);
  // The stored request (and the kept tag) are read only until the answer is
  // written: sending it may retire the transaction that holds them.
  auto response = sip::write_response_checked(sip::add_to_tag(sip::response_from_request(*stored, status), tag));
  if (response) send_server_response(id, *response, now);
}

void Endpoint::answer_server_transaction(const TransactionId& id, const sip::ResponseBuilder& builder,
                                         util::Instant now) {
  if (id.kind != TransactionKind::InviteServer && id.kind != TransactionKind::NonInviteServer) return;
  const sip::RawMessage* stored = transactions_.request(id);
  if (stored == nullptr) return;
  // The tag kept for the transaction is read in place; a new one is made
  // (and kept) only when there is none.
  const std::string* kept = transactions_.local_tag(id);
  const std::string made = kept == nullptr ? local_tag_for(id) : std::string();
  const std::string_view tag = kept != nullptr ? std::string_view(*kept) : std::string_view(made);
  auto response = build_response(*stored, builder, tag);
  if (response) send_server_response(id, *response, now);
}

void Endpoint::answer_deadline_due(SlotHandle transaction, util::Instant now) {
  server_requests_.take_answer_deadline(transaction);
  const NonInviteServerTransaction* server = transactions_.non_invite_server(transaction);
  if (server == nullptr || !server->unanswered()) return;
  sip::RawMessage request = server->request();
  answer_with_status(TransactionId::of(TransactionKind::NonInviteServer, transaction), 408, now);
  diag::DiagnosticEvent event = diag::DiagnosticEvent::of(diag::DecisionReason::RequestAnsweredTimeout);
  event.message = diag::MessagePart::of(request, diag::Direction::In);
  record_decision(diag::decision_call_id(request), std::move(event));
}

void Endpoint::fire_server_timers(const TransactionId& id, util::Instant now) {
  for (;;) {
    TransactionAction action;
    RequestTarget target;
    std::optional<sip::RawMessage> invite_request;
    if (id.kind == TransactionKind::InviteServer) {
      InviteServerTransaction* invite = transactions_.invite_server(id.slot());
      if (invite == nullptr || !transaction::due(invite->next_deadline(), now)) return;
      action = invite->on_timer(now);
      target = invite->target();
      if (action.ended) invite_request = invite->request();
    } else if (id.kind == TransactionKind::NonInviteServer) {
      NonInviteServerTransaction* server = transactions_.non_invite_server(id.slot());
      if (server == nullptr || !transaction::due(server->next_deadline(), now)) return;
      action = server->on_timer(now);
      target = server->target();
    } else {
      return;
    }
    auto end = transmit(action, target, id, action.retransmission);
    if (!end) continue;
    retire_transaction(id, *end);
    if (*end == TransactionEnd::TimedOut && invite_request) {
      if (transactions_timed_out_ != UINT64_MAX) ++transactions_timed_out_;
      diag::DiagnosticEvent event = diag::DiagnosticEvent::of(diag::DecisionReason::TransactionUnacknowledged);
      event.message = diag::MessagePart::of(*invite_request, diag::Direction::In);
      event.address = target.destination;
      event.protocol = target.protocol;
      record_decision(diag::decision_call_id(*invite_request), std::move(event));
    }
    return;
  }
}

void Endpoint::release_server_transaction(const TransactionId& id) {
  const sip::RawMessage* stored = transactions_.request(id);
  if (stored == nullptr) return;
  if (id.kind == TransactionKind::InviteServer) {
    auto early = dialog_of_server_transaction(id.slot());
    for (SlotHandle record : provisionals_.of_transaction(id.slot())) retire_provisional(record);
    provisionals_.forget_transaction(id.slot());
    server_requests_.remove_pending_invite(id.slot());
    if (early) {
      if (dialog::Dialog* dialog = dialogs_.get_mut(*early)) dialog->state = dialog::DialogState::Ended;
      forget_dialog(*early, DialogEnd::Refused);
    }
  } else if (auto deadline = server_requests_.take_answer_deadline(id.slot())) {
    cancel_timer(*deadline);
  }
  if (auto dialog = transaction_dialog(id)) {
    dialog::DialogSlot* slot = dialogs_.slot_mut(*dialog);
    if (slot != nullptr && slot->pending_requests > 0) --slot->pending_requests;
  }
  forget_pending_request(id, *stored);
}

}  // namespace tavrin::endpoint
