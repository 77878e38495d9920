// Timer dispatch: the endpoint's one clock-driven entry. The timer queue
// (keep-alives, pong waits, reliable provisional resends, answer deadlines)
// fires first in (deadline, insertion) order, then the timers each
// transaction keeps in its own record: the transactions due at that point
// fire in slab order (INVITE client, non-INVITE client, INVITE server,
// non-INVITE server; each kind in slot order), each earliest timer first,
// and the round repeats until none is due. The tables' deadline index finds
// the due ones without walking the idle ones. An overdue retransmission
// timer fires once and is re-armed from `now`, so a late poll sends one
// resend.
#include "core/endpoint/endpoint.hpp"

namespace tavrin::endpoint {

namespace {

using transaction::TransactionKind;

// Fires a transaction's due timers, earliest first, transmitting each action
// (resends counted as retransmissions) and retiring the transaction when one
// ends it. Answers the request when a timeout ended it.
template <class Lookup>
std::optional<sip::RawMessage> fire_due(Endpoint& endpoint, const TransactionId& id, Lookup lookup) {
  const util::Instant now = *endpoint.now();
  for (;;) {
    auto* machine = lookup(id.slot());
    if (machine == nullptr || !transaction::due(machine->next_deadline(), now)) return std::nullopt;
    const RequestTarget target = machine->target();
    auto action = machine->on_timer(now);
    const bool timeout = action.ended && action.failure == transaction::TransactionFailure::Timeout;
    std::optional<sip::RawMessage> request;
    if (timeout) {
      request = machine->request();
      endpoint.remember_failed_client(id);
    }
    auto end = endpoint.transmit(action, target, id, true);
    if (!end) continue;
    endpoint.retire_transaction(id, *end);
    return request;
  }
}

}  // namespace

void Endpoint::handle_timeout(util::Instant now) {
  fire_timer_queue(now);
  for (;;) {
    transactions_.take_due(now, due_);
    if (due_.empty()) return;
    // Steps may retire, start or re-arm transactions while the list is walked.
    std::vector<TransactionId> due = std::move(due_);
    // Every due record starts loading before the first one fires.
    for (const TransactionId& id : due) transactions_.prefetch(id);
    for (const TransactionId& id : due) fire_transaction_timers(id);
    due_ = std::move(due);
  }
}

void Endpoint::fire_timer_queue(util::Instant now) {
  now_ = now;
  while (auto entry = timer_queue_.pop_due(now)) fire_queue_entry(entry->second);
}

void Endpoint::fire_queue_entry(const TimerEntry& entry) {
  switch (entry.kind) {
    case TimerKind::KeepAlive: keepalive_fired(entry.a); break;
    case TimerKind::PongWait: pong_wait_fired(entry.a); break;
    case TimerKind::AnswerDeadline: answer_deadline_due({entry.a, entry.b}, *now_); break;
    case TimerKind::ProvisionalResend: provisional_resend_due({entry.a, entry.b}); break;
  }
}

void Endpoint::fire_transaction_timers(const TransactionId& id) {
  switch (id.kind) {
    case TransactionKind::InviteClient: invite_client_timer(id); break;
    case TransactionKind::NonInviteClient: non_invite_client_timer(id); break;
    case TransactionKind::InviteServer:
    case TransactionKind::NonInviteServer: fire_server_timers(id, *now_); break;
  }
}

void Endpoint::invite_client_timer(const TransactionId& id) {
  std::optional<DialogHandle> dialog;
  if (const dialog::InviteEntry* entry = invite_table_.entry(id.slot())) dialog = entry->dialog;
  auto timed_out = fire_due(*this, id, [this](SlotHandle slot) { return transactions_.invite_client(slot); });
  if (!timed_out) return;
  if (transactions_timed_out_ != UINT64_MAX) ++transactions_timed_out_;
  end_invite_client(id.slot(), dialog, FailureReason::Timeout, *timed_out);
}

void Endpoint::non_invite_client_timer(const TransactionId& id) {
  auto timed_out = fire_due(*this, id, [this](SlotHandle slot) { return transactions_.non_invite_client(slot); });
  if (!timed_out) return;
  if (transactions_timed_out_ != UINT64_MAX) ++transactions_timed_out_;
  record_response(*timed_out, FailureReason::Timeout);
  push_event(events::RequestFailed{id.slot(), FailureReason::Timeout});
}

}  // namespace tavrin::endpoint
