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

std::optional<TransactionEnd> Endpoint::transmit_server_action(const TransactionId& id, const TransactionAction& action,
                                                               const RequestTarget& target) {
  if (action.message) {
    if (action.retransmission) count_retransmission(false, id);
    record_call_decision(action.retransmission ? "response.retransmitted" : "response.sent",
                         action.message->call_id().value_or(""), "");
    push_transmit(Transmit{target.destination, target.source, action.message->shared_bytes(), target.transport,
                           target.protocol});
  }
  if (!action.ended) return std::nullopt;
  return action.outcome();
}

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
  if (action.message && is_final(response)) server_requests_.remove_transaction(id);
  if (auto end = transmit_server_action(id, action, target)) retire_server_transaction(id, *end);
}

void Endpoint::answer_with_status(const TransactionId& id, uint16_t status, util::Instant now) {
  if (id.kind != TransactionKind::InviteServer && id.kind != TransactionKind::NonInviteServer) return;
  const sip::RawMessage* stored = transactions_.request(id);
  if (stored == nullptr) return;
  sip::RawMessage request = *stored;
  std::string tag = local_tag_for(id);
  auto response = sip::write_response_checked(sip::add_to_tag(sip::response_from_request(request, status), tag));
  if (response) send_server_response(id, *response, now);
}

void Endpoint::answer_server_transaction(const TransactionId& id, const sip::ResponseBuilder& builder,
                                         util::Instant now) {
  if (id.kind != TransactionKind::InviteServer && id.kind != TransactionKind::NonInviteServer) return;
  const sip::RawMessage* stored = transactions_.request(id);
  if (stored == nullptr) return;
  sip::RawMessage request = *stored;
  std::string tag = local_tag_for(id);
  auto response = build_response(request, builder, tag);
  if (response) send_server_response(id, *response, now);
}

void Endpoint::answer_deadline_due(SlotHandle transaction, util::Instant now) {
  server_requests_.take_answer_deadline(transaction);
  const NonInviteServerTransaction* server = transactions_.non_invite_server(transaction);
  if (server == nullptr || !server->unanswered()) return;
  std::string call_id(server->request().call_id().value_or(""));
  answer_with_status(TransactionId::of(TransactionKind::NonInviteServer, transaction), 408, now);
  record_call_decision("request.answered.timeout", call_id, "");
}

void Endpoint::fire_server_timers(const TransactionId& id, util::Instant now) {
  for (;;) {
    TransactionAction action;
    RequestTarget target;
    std::string call_id;
    if (id.kind == TransactionKind::InviteServer) {
      InviteServerTransaction* invite = transactions_.invite_server(id.slot());
      if (invite == nullptr || !transaction::due(invite->next_deadline(), now)) return;
      action = invite->on_timer(now);
      target = invite->target();
      if (action.ended) call_id = std::string(invite->request().call_id().value_or(""));
    } else if (id.kind == TransactionKind::NonInviteServer) {
      NonInviteServerTransaction* server = transactions_.non_invite_server(id.slot());
      if (server == nullptr || !transaction::due(server->next_deadline(), now)) return;
      action = server->on_timer(now);
      target = server->target();
    } else {
      return;
    }
    auto end = transmit_server_action(id, action, target);
    if (!end) continue;
    retire_server_transaction(id, *end);
    if (*end == TransactionEnd::TimedOut) {
      if (transactions_timed_out_ != UINT64_MAX) ++transactions_timed_out_;
      record_call_decision("transaction.unacknowledged", call_id, "INVITE");
    }
    return;
  }
}

void Endpoint::retire_server_transaction(const TransactionId& id, TransactionEnd end) {
  const sip::RawMessage* stored = transactions_.request(id);
  if (stored == nullptr) return;
  if (id.kind == TransactionKind::InviteServer) {
    auto early = dialog_of_server_transaction(id.slot());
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
  server_requests_.remove_transaction(id);
  forget_pending_request(*stored);
  transactions_.remove(id);
  transaction_dialogs_.erase(id);
  push_event(events::TransactionTerminated{id, end});
}

}  // namespace tavrin::endpoint
