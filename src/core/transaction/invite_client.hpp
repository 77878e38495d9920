// The INVITE client transaction (RFC 3261 section 17.1.1 with the Accepted
// state of RFC 6026). Over UDP it resends the INVITE on timer A (T1, 2T1,
// 4T1 ... with no cap) until a response, gives up on timer B (64 x T1) while
// no provisional response came, acknowledges a 300-699 itself and resends
// that ACK for each retransmitted final response until timer D (32 s; zero
// over reliable transports), and after a 2xx stays Accepted for 64 x T1
// (timer M) so that repeated and forked 2xx still reach the dialog layer.
// ACKs of 2xx responses belong to the dialog layer. In Proceeding it waits
// for its final response without a timer until its CANCEL goes out; then
// timer B gives up on it 64 x T1 later.
//
// Calling -> Proceeding (1xx) -> Accepted (2xx) or Completed (300-699)
// -> Terminated (timer M or D); Calling -> Terminated on timer B, and
// Proceeding -> Terminated on timer B once cancelled.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/endpoint/request_target.hpp"
#include "core/sip/raw_message.hpp"
#include "core/transaction/action.hpp"
#include "core/transaction/client_key.hpp"
#include "core/transaction/timing.hpp"
#include "util/function_ref.hpp"

namespace tavrin::transaction {

class InviteClientTransaction {
 public:
  enum class State : uint8_t { Calling = 0, Proceeding = 1, Accepted = 2, Completed = 3, Terminated = 4 };

  // How long Completed absorbs retransmitted finals over an unreliable transport.
  static constexpr util::Duration kTimerD = util::Duration::from_secs(32);

  // `written_branch`, when not empty, is the branch this end wrote the
  // INVITE's top Via with (ClientKey::for_written()).
  static std::expected<InviteClientTransaction, sip::HeaderError> create(sip::RawMessage invite,
                                                                         endpoint::RequestTarget target,
                                                                         TimerValues timers, util::Instant now,
                                                                         std::string_view written_branch = {});
  TransactionAction initial_action() const { return TransactionAction::send(request_); }

  struct ResponseStep {
    TransactionAction action;
    bool passed_up = false;
  };
  // Builds the ACK of a 300-699 final response (none when it cannot be built).
  using AckBuilder = util::FunctionRef<std::optional<sip::RawMessage>()>;
  // A response whose key found this transaction. `build_ack` is called only
  // for the first 300-699 final response.
  ResponseStep on_response(const sip::RawMessage& response, util::Instant now, AckBuilder build_ack);
  // Fires the earliest due timer (A, B, D, M; ties in that order).
  TransactionAction on_timer(util::Instant now);
  TransactionAction on_transport_failure();

  std::optional<util::Instant> next_deadline() const;

  State state() const { return state_; }
  static std::string_view state_name(State state);
  std::string_view state_name() const { return state_name(state_); }

  // A CANCEL was asked for before any provisional response.
  bool cancel_pending() const { return cancel_pending_; }
  void set_cancel_pending(bool pending) { cancel_pending_ = pending; }
  // Clears and reports the pending CANCEL once the transaction is in
  // Proceeding: the caller sends the CANCEL after the response's own events.
  bool take_cancel_if_proceeding();
  // Its CANCEL went out: in Proceeding, timer B runs again from `now`, so an
  // INVITE whose final response never comes ends 64 x T1 after its CANCEL,
  // as one that timed out (RFC 3261 section 9.1).
  void cancel_sent(util::Instant now);

  const ClientKey& key() const { return key_; }
  const endpoint::RequestTarget& target() const { return target_; }
  const sip::RawMessage& request() const { return request_; }
  const std::optional<sip::RawMessage>& ack() const { return ack_; }
  bool reliable() const { return reliable_; }
  uint32_t retransmissions_sent() const { return retransmissions_sent_; }
  void count_retransmission() { retransmissions_sent_ = raise_saturating(retransmissions_sent_); }
  std::optional<util::Instant> timer_d() const { return timer_d_; }
  std::optional<util::Instant> timer_m() const { return timer_m_; }

 private:
  InviteClientTransaction(ClientKey key, sip::RawMessage request, endpoint::RequestTarget target,
                          TimerValues timers)
      : key_(std::move(key)), target_(target), request_(std::move(request)), timers_(timers) {}

  TransactionAction terminate(TransactionFailure failure);
  void clear_a_and_b() {
    timer_a_.reset();
    timer_b_.reset();
  }

  ClientKey key_;
  endpoint::RequestTarget target_;
  sip::RawMessage request_;
  std::optional<sip::RawMessage> ack_;
  std::optional<util::Instant> timer_a_;
  std::optional<util::Instant> timer_b_;
  std::optional<util::Instant> timer_d_;
  std::optional<util::Instant> timer_m_;
  TimerValues timers_;
  uint32_t exponent_ = 0;
  State state_ = State::Calling;
  bool reliable_ = false;
  bool cancel_pending_ = false;
  // The CANCEL went out in Proceeding and timer B runs again.
  bool cancel_sent_ = false;
  uint32_t retransmissions_sent_ = 0;
};

}  // namespace tavrin::transaction
