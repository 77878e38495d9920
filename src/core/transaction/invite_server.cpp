// The INVITE server transaction's steps.
#include "core/transaction/invite_server.hpp"

#include <algorithm>

#include "core/endpoint/endpoint_config.hpp"
#include "core/sip/serialiser.hpp"

namespace tavrin::transaction {

// Answers one received INVITE and repeats the answer until it is acknowledged or time runs out.
// build() prepares the "100 Trying", send_response() replaces it with later responses, and the
// first final one goes through start_final(), which arms the timers that on_timer() serves.
// last_response_ is shared by the resends of timer G and the replies to retransmitted INVITEs.
// Steps return actions for the caller to carry out and take the time as an argument.
std::expected<InviteServerTransaction, sip::HeaderError> InviteServerTransaction::create(
    const sip::RawMessage& invite, endpoint::RequestTarget target, TimerValues timers) {
  auto method = invite.method();
  if (!method) return std::unexpected(method.error());
  return create(invite, TransactionKey::for_request(invite, *method), target, timers);
}

std::expected<InviteServerTransaction, sip::HeaderError> InviteServerTransaction::create(
    const sip::RawMessage& invite, KeyOrError key, endpoint::RequestTarget target, TimerValues timers) {
  if (!key) return std::unexpected(key.error());
  return build(std::move(*key), invite, target, timers);
}

InviteServerTransaction InviteServerTransaction::build(TransactionKey&& key, const sip::RawMessage& invite,
                                                       endpoint::RequestTarget target, TimerValues timers) {
  InviteServerTransaction transaction(std::move(key), invite.detach(), target, timers);
  // Written from the kept copy, not from the caller's message. If writing fails, last_response_
  // stays empty, and initial_action() and on_retransmission() send nothing until send_response()
  // stores a response.
  auto trying = sip::write_response_checked(sip::response_from_request(transaction.request_, 100));
  if (trying) transaction.last_response_ = std::move(*trying);
  return transaction;
}

TransactionAction InviteServerTransaction::initial_action() const {
  if (!last_response_) return TransactionAction::none();
  return TransactionAction::send(*last_response_);
}

std::string_view InviteServerTransaction::state_name(State state) {
  switch (state) {
    case State::Proceeding: return "Proceeding";
    case State::Accepted: return "Accepted";
    case State::Completed: return "Completed";
    case State::Confirmed: return "Confirmed";
    case State::Terminated: return "Terminated";
  }
  return "";
}

// Called once per transaction, on leaving Proceeding, with Accepted or Completed as the new state.
// Timer G is armed for either over an unreliable transport; the state decides whether L or H
// bounds the wait.
void InviteServerTransaction::start_final(const sip::RawMessage& response, State state, util::Instant now) {
  last_response_ = response;
  state_ = state;
  // Starts the doubling afresh: the first wait is T1, capped at T2, and on_timer() raises the
  // exponent before working out the next.
  exponent_ = 0;
  if (!reliable()) timer_g_ = now.saturating_add(std::min(timers_.t1, timers_.t2));
  util::Instant give_up = now.saturating_add(endpoint::sixty_four_t1(timers_.t1));
  if (state == State::Accepted) {
    timer_l_ = give_up;
  } else {
    timer_h_ = give_up;
  }
}

TransactionAction InviteServerTransaction::send_response(const sip::RawMessage& response, util::Instant now) {
  auto status = response.status();
  if (!status) return TransactionAction::none();
  uint16_t code = status->value;
  switch (state_) {
    case State::Proceeding:
      if (code < 200) {
        // A retransmitted INVITE is now answered with this provisional instead of the earlier one.
        last_response_ = response;
      } else {
        start_final(response, code < 300 ? State::Accepted : State::Completed, now);
      }
      return TransactionAction::send(response);
    case State::Accepted:
      // Sent without being stored, so timer G goes on resending the first 2xx, and timer L is not
      // extended.
      if (code >= 200 && code < 300) return TransactionAction::send(response);
      break;
    case State::Completed:
    case State::Confirmed:
    case State::Terminated:
      break;
  }
  return TransactionAction::none();
}

TransactionAction InviteServerTransaction::on_retransmission() const {
  // In Accepted a retransmitted INVITE draws no reply from here; repeating the 2xx is left to
  // timer G and the user agent.
  if ((state_ == State::Proceeding || state_ == State::Completed) && last_response_) {
    return TransactionAction::resend(*last_response_);
  }
  return TransactionAction::none();
}

InviteServerTransaction::AckStep InviteServerTransaction::on_ack(util::Instant now) {
  switch (state_) {
    case State::Completed: {
      state_ = State::Confirmed;
      // Timer G would resend an acknowledged response, and timer H would report a timeout for it.
      timer_g_.reset();
      timer_h_.reset();
      util::Duration linger = reliable() ? util::Duration::zero() : timers_.t4;
      // Also taken over an unreliable transport when T4 is zero.
      if (linger.is_zero()) return {terminate(TransactionFailure::None), false};
      timer_i_ = now.saturating_add(linger);
      return {};
    }
    case State::Accepted:
      // Keyed like the INVITE (RFC 2543 form), this ACK acknowledges the 2xx
      // only if it names the dialog the 2xx made: the dialog layer decides
      // and calls acknowledge_2xx. One that names no dialog leaves the 2xx
      // resent and the wait for its ACK running.
      return {TransactionAction::none(), true};
    // A repeated ACK in Confirmed is absorbed and does not restart timer I.
    case State::Proceeding:
    case State::Confirmed:
    case State::Terminated:
      break;
  }
  return {};
}

// Timer L keeps running, so the transaction stays Accepted until it fires; ack_received_ then
// makes that a normal end instead of a timeout. A repeated call in Accepted also answers true.
bool InviteServerTransaction::acknowledge_2xx() {
  if (state_ != State::Accepted) return false;
  ack_received_ = true;
  timer_g_.reset();
  return true;
}

TransactionAction InviteServerTransaction::terminate(TransactionFailure failure) {
  // With all timers cleared, next_deadline() answers none and a later on_timer() does nothing.
  state_ = State::Terminated;
  timer_g_.reset();
  timer_h_.reset();
  timer_i_.reset();
  timer_l_.reset();
  return TransactionAction::end(failure);
}

TransactionAction InviteServerTransaction::on_timer(util::Instant now) {
  // The earliest due timer fires; on equal deadlines G, H, I, L in that order.
  const std::optional<util::Instant>* timers[] = {&timer_g_, &timer_h_, &timer_i_, &timer_l_};
  int fire = -1;
  for (int i = 0; i < 4; ++i) {
    if (!due(*timers[i], now)) continue;
    // Strictly earlier, so on a tie the timer listed first is kept.
    if (fire < 0 || **timers[i] < **timers[fire]) fire = i;
  }
  switch (fire) {
    case 0: {
      exponent_ = raise_saturating(exponent_);
      // With T1 at 500 ms and T2 at 4 s, the waits run 0.5, 1, 2, 4 and 4 s: the fifth would be 8
      // s without the cap. Each wait counts from now, so a late call resends once and does not
      // catch up.
      timer_g_ = now.saturating_add(std::min(timers_.t2, doubled(timers_.t1, exponent_)));
      if (!last_response_) return TransactionAction::none();
      return TransactionAction::resend(*last_response_);
    }
    case 1: return terminate(TransactionFailure::Timeout);
    case 2: return terminate(TransactionFailure::None);
    case 3: return terminate(ack_received_ ? TransactionFailure::None : TransactionFailure::Timeout);
    default: break;
  }
  return TransactionAction::none();
}

// None in Proceeding, where no timer is armed: an unanswered INVITE waits without limit for
// send_response().
std::optional<util::Instant> InviteServerTransaction::next_deadline() const {
  std::optional<util::Instant> earliest;
  for (const auto& timer : {timer_g_, timer_h_, timer_i_, timer_l_}) {
    if (timer && (!earliest || *timer < *earliest)) earliest = timer;
  }
  return earliest;
}

}  // namespace tavrin::transaction
