// The INVITE client transaction's steps.
#include "core/transaction/invite_client.hpp"

#include "core/endpoint/endpoint_config.hpp"

namespace tavrin::transaction {

// Drives one sent INVITE from its first transmission to its end. Each step takes the current time
// from the caller, changes the state and timers, and returns an action for the caller to carry
// out; nothing is sent from here. on_response() moves the state forward and swaps timers A and B
// for M or D, on_timer() resends or gives up, and every ending outside on_response() goes through
// terminate(). The caller asks next_deadline() when to call on_timer() again.
std::expected<InviteClientTransaction, sip::HeaderError> InviteClientTransaction::create(
    sip::RawMessage invite, endpoint::RequestTarget target, TimerValues timers, util::Instant now,
    std::string_view written_branch) {
  // The key has to be read before the INVITE is moved into the transaction below.
  auto key = ClientKey::for_written(invite, written_branch);
  if (!key) return std::unexpected(key.error());
  InviteClientTransaction transaction(std::move(*key), std::move(invite), target, timers);
  transaction.reliable_ = target.reliable();
  if (!transaction.reliable_) transaction.timer_a_ = now.saturating_add(timers.t1);
  transaction.timer_b_ = now.saturating_add(endpoint::sixty_four_t1(timers.t1));
  return transaction;
}

std::string_view InviteClientTransaction::state_name(State state) {
  switch (state) {
    case State::Calling: return "Calling";
    case State::Proceeding: return "Proceeding";
    case State::Accepted: return "Accepted";
    case State::Completed: return "Completed";
    case State::Terminated: return "Terminated";
  }
  return "";
}

InviteClientTransaction::ResponseStep InviteClientTransaction::on_response(const sip::RawMessage& response,
                                                                          util::Instant now, AckBuilder build_ack) {
  auto status = response.status();
  // A response whose status cannot be read changes nothing and is not passed up.
  if (!status) return {};
  uint16_t code = status->value;
  bool provisional = code < 200;
  bool success = code >= 200 && code < 300;
  switch (state_) {
    case State::Calling:
    case State::Proceeding:
      if (provisional) {
        // Timer B stops, but not the one the CANCEL started: a provisional
        // from another branch does not put off giving up.
        timer_a_.reset();
        if (!cancel_sent_) timer_b_.reset();
        state_ = State::Proceeding;
        return {TransactionAction::none(), true};
      }
      // A final response ends both resending and the wait for an answer; timer M or D takes over.
      clear_a_and_b();
      if (success) {
        state_ = State::Accepted;
        timer_m_ = now.saturating_add(endpoint::sixty_four_t1(timers_.t1));
        return {TransactionAction::none(), true};
      } else {
        state_ = State::Completed;
        // Built once and kept, so that repeated finals get the same ACK. When none can be built,
        // the state still becomes Completed and the response is still passed up.
        ack_ = build_ack();
        util::Duration linger = reliable_ ? util::Duration::zero() : kTimerD;
        timer_d_ = now.saturating_add(linger);
        TransactionAction action;
        action.message = ack_;
        // With a zero linger, one action both carries the ACK and ends the transaction, with no
        // timer left to wait for.
        if (reliable_) {
          action.ended = true;
          state_ = State::Terminated;
          timer_d_.reset();
        }
        return {std::move(action), true};
      }
    case State::Accepted:
      return {TransactionAction::none(), success};
    case State::Completed:
      if (success) return {TransactionAction::none(), true};
      if (provisional) return {TransactionAction::none(), false};
      // An ordinary send of the kept ACK, not a counted retransmission.
      return {ack_ ? TransactionAction::send(*ack_) : TransactionAction::none(), false};
    case State::Terminated:
      break;
  }
  return {TransactionAction::none(), false};
}

bool InviteClientTransaction::take_cancel_if_proceeding() {
  // A CANCEL asked for in Calling stays pending until a provisional arrives. If a final comes
  // first, Proceeding is never entered and the request is not taken.
  if (state_ != State::Proceeding || !cancel_pending_) return false;
  cancel_pending_ = false;
  return true;
}

void InviteClientTransaction::cancel_sent(util::Instant now) {
  // A second call must not push timer B back, or giving up could be put off again and again.
  if (state_ != State::Proceeding || cancel_sent_) return;
  cancel_sent_ = true;
  timer_b_ = now.saturating_add(endpoint::sixty_four_t1(timers_.t1));
}

TransactionAction InviteClientTransaction::terminate(TransactionFailure failure) {
  state_ = State::Terminated;
  cancel_pending_ = false;
  timer_a_.reset();
  timer_b_.reset();
  timer_d_.reset();
  timer_m_.reset();
  return TransactionAction::end(failure);
}

TransactionAction InviteClientTransaction::on_timer(util::Instant now) {
  // The earliest due timer; on equal deadlines the order A, B, D, M decides.
  const std::optional<util::Instant>* timers[] = {&timer_a_, &timer_b_, &timer_d_, &timer_m_};
  int chosen = -1;
  for (int i = 0; i < 4; ++i) {
    if (!due(*timers[i], now)) continue;
    // Strictly earlier, so a tie keeps the timer listed first. One timer fires per call; another
    // that is due stays armed unless the transaction ended.
    if (chosen < 0 || **timers[i] < **timers[chosen]) chosen = i;
  }
  switch (chosen) {
    case 0:
      // Raised before use: timer A was first set to T1, so its first firing sets 2T1. With T1 at
      // 500 ms and prompt calls, resends fall at 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s, then timer B
      // ends it at 32 s.
      exponent_ = raise_saturating(exponent_);
      timer_a_ = now.saturating_add(doubled(timers_.t1, exponent_));
      return TransactionAction::resend(request_);
    case 1:
      return terminate(TransactionFailure::Timeout);
    case 2:
    case 3:
      return terminate(TransactionFailure::None);
    default:
      return TransactionAction::none();
  }
}

TransactionAction InviteClientTransaction::on_transport_failure() {
  return terminate(TransactionFailure::TransportFailure);
}

// None when no timer is armed, as in Proceeding before a CANCEL goes out and in Terminated.
std::optional<util::Instant> InviteClientTransaction::next_deadline() const {
  std::optional<util::Instant> earliest;
  for (const auto& timer : {timer_a_, timer_b_, timer_d_, timer_m_}) {
    if (timer && (!earliest || *timer < *earliest)) earliest = timer;
  }
  return earliest;
}

}  // namespace tavrin::transaction
