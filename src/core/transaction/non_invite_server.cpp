// The non-INVITE server transaction's steps.
#include "core/transaction/non_invite_server.hpp"

#include "core/endpoint/endpoint_config.hpp"

namespace tavrin::transaction {

// Answers one received request and repeats that answer when the request comes again, returning
// actions for the caller to carry out. Both create overloads end in build, one working out the key
// first. send_response then moves state_ forward and stores the response that on_retransmission
// reads, and on_timer closes the record.
std::expected<NonInviteServerTransaction, sip::HeaderError> NonInviteServerTransaction::create(
    const sip::RawMessage& request, endpoint::RequestTarget target, TimerValues timers) {
  auto method = request.method();
  if (!method) return std::unexpected(method.error());
  return create(request, TransactionKey::for_request(request, *method), target, timers);
}

std::expected<NonInviteServerTransaction, sip::HeaderError> NonInviteServerTransaction::create(
    const sip::RawMessage& request, KeyOrError key, endpoint::RequestTarget target, TimerValues timers) {
  if (!key) return std::unexpected(key.error());
  return build(std::move(*key), request, target, timers);
}

std::string_view NonInviteServerTransaction::state_name(State state) {
  switch (state) {
    case State::Trying: return "Trying";
    case State::Proceeding: return "Proceeding";
    case State::Completed: return "Completed";
    case State::Terminated: return "Terminated";
  }
  return "";
}

TransactionAction NonInviteServerTransaction::send_response(const sip::RawMessage& response, util::Instant now) {
  auto status = response.status();
  // After a final response this test fails, so a second final can neither replace the stored one
  // nor restart timer J.
  if (!status || !unanswered()) return TransactionAction::none();
  // Later responses overwrite earlier ones: after a 180 and then a 200 over UDP, a repeated
  // request is given the 200.
  last_response_ = response;
  if (status->value < 200) {
    state_ = State::Proceeding;
    return TransactionAction::send(response);
  }
  state_ = State::Completed;
  TransactionAction action = TransactionAction::send(response);
  // No timer is armed on this path, so the caller learns of the end only from this action. On the
  // other path, T1 of 500 ms keeps the record for 32 s.
  if (reliable()) {
    state_ = State::Terminated;
    action.ended = true;
  } else {
    timer_j_ = now.saturating_add(endpoint::sixty_four_t1(timers_.t1));
  }
  return action;
}

TransactionAction NonInviteServerTransaction::on_retransmission() const {
  if ((state_ == State::Proceeding || state_ == State::Completed) && last_response_) {
    return TransactionAction::resend(*last_response_);
  }
  return TransactionAction::none();
}

TransactionAction NonInviteServerTransaction::on_timer(util::Instant now) {
  if (!due(timer_j_, now)) return TransactionAction::none();
  state_ = State::Terminated;
  // Cleared so that another call finds nothing due and the end is reported once.
  timer_j_.reset();
  return TransactionAction::end(TransactionFailure::None);
}

}  // namespace tavrin::transaction
