// The non-INVITE client transaction's steps.
#include "core/transaction/non_invite_client.hpp"

#include <algorithm>

#include "core/endpoint/endpoint_config.hpp"

namespace tavrin::transaction {

// Steps a sent request through its wait for a final response, returning actions for the caller to
// carry out. After create, the caller takes the initial action, feeds in responses and calls
// on_timer when next_deadline comes. The steps share state_ and three optional timers, where an
// empty one is not armed. Entering Terminated clears all three, so no deadline is left.
std::expected<NonInviteClientTransaction, sip::HeaderError> NonInviteClientTransaction::create(
    sip::RawMessage request, endpoint::RequestTarget target, TimerValues timers, util::Instant now,
    std::string_view written_branch) {
  auto key = ClientKey::for_written(request, written_branch);
  if (!key) return std::unexpected(key.error());
  NonInviteClientTransaction transaction(std::move(*key), std::move(request), target, timers);
  transaction.reliable_ = target.reliable();
  if (!transaction.reliable_) transaction.timer_e_ = now.saturating_add(std::min(timers.t1, timers.t2));
  transaction.timer_f_ = now.saturating_add(endpoint::sixty_four_t1(timers.t1));
  return transaction;
}

std::string_view NonInviteClientTransaction::state_name(State state) {
  switch (state) {
    case State::Trying: return "Trying";
    case State::Proceeding: return "Proceeding";
    case State::Completed: return "Completed";
    case State::Terminated: return "Terminated";
  }
  return "";
}

NonInviteClientTransaction::ResponseStep NonInviteClientTransaction::on_response(const sip::RawMessage& response,
                                                                                util::Instant now) {
  auto status = response.status();
  if (!status) return {};
  bool provisional = status->value < 200;
  switch (state_) {
    case State::Trying:
    case State::Proceeding:
      if (provisional) {
        if (state_ == State::Trying) {
          state_ = State::Proceeding;
          // Only the first 1xx moves timer E, so a stream of them cannot keep pushing the resend
          // back. Over a reliable transport E is empty and must stay so. Timer F keeps running: a
          // 1xx does not extend the overall wait.
          if (timer_e_) timer_e_ = now.saturating_add(timers_.t2);
        }
        return {TransactionAction::none(), true};
      } else {
        state_ = State::Completed;
        timer_e_.reset();
        timer_f_.reset();
        // With T4 at 5 s, an unreliable transport keeps the record 5 s more. A zero linger ends it
        // in this same step, and timer K is cleared again so that no later timer call reports a
        // second end.
        util::Duration linger = reliable_ ? util::Duration::zero() : timers_.t4;
        timer_k_ = now.saturating_add(linger);
        TransactionAction action;
        action.ended = linger.is_zero();
        if (action.ended) {
          state_ = State::Terminated;
          timer_k_.reset();
        }
        return {std::move(action), true};
      }
    case State::Completed:
    // A repeated final response is swallowed here and does not restart timer K.
    case State::Terminated:
      break;
  }
  return {TransactionAction::none(), false};
}

TransactionAction NonInviteClientTransaction::fire_e(util::Instant now) {
  // Raised before use because create() already armed the first interval. With T1 500 ms and T2 4
  // s, resends in Trying follow gaps of 500 ms, 1 s, 2 s, 4 s and then 4 s each.
  exponent_ = raise_saturating(exponent_);
  util::Duration interval =
      state_ == State::Proceeding ? timers_.t2 : std::min(timers_.t2, doubled(timers_.t1, exponent_));
  timer_e_ = now.saturating_add(interval);
  return TransactionAction::resend(request_);
}

TransactionAction NonInviteClientTransaction::terminate(TransactionFailure failure) {
  state_ = State::Terminated;
  timer_e_.reset();
  timer_f_.reset();
  timer_k_.reset();
  return TransactionAction::end(failure);
}

TransactionAction NonInviteClientTransaction::on_timer(util::Instant now) {
  // One call fires one timer. If E was due at 31.5 s and F at 32 s but the call comes at 33 s, E
  // resends and is armed again from 33 s; F stays due, so a further call is needed to time out.
  if (due(timer_e_, now) && (!due(timer_f_, now) || *timer_e_ <= *timer_f_) &&
      (!due(timer_k_, now) || *timer_e_ <= *timer_k_)) {
    return fire_e(now);
  }
  if (due(timer_f_, now) && (!due(timer_k_, now) || *timer_f_ <= *timer_k_)) {
    return terminate(TransactionFailure::Timeout);
  }
  if (due(timer_k_, now)) return terminate(TransactionFailure::None);
  return TransactionAction::none();
}

TransactionAction NonInviteClientTransaction::on_transport_failure() {
  return terminate(TransactionFailure::TransportFailure);
}

std::optional<util::Instant> NonInviteClientTransaction::next_deadline() const {
  std::optional<util::Instant> earliest;
  for (const auto& timer : {timer_e_, timer_f_, timer_k_}) {
    if (timer && (!earliest || *timer < *earliest)) earliest = timer;
  }
  return earliest;
}

}  // namespace tavrin::transaction
