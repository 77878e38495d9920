// The non-INVITE client transaction (RFC 3261 section 17.1.2): every request
// this end sends but INVITE and ACK. Over UDP it resends the request on timer
// E (T1, 2T1, 4T1 ... capped at T2, and every T2 once a provisional response
// came), gives up on timer F (64 x T1), and after its final response absorbs
// retransmitted finals until timer K (T4; zero over reliable transports).
//
// Trying -> Proceeding (1xx) -> Completed (final) -> Terminated (timer K),
// or Trying/Proceeding -> Terminated on timer F. The endpoint retires the
// record once an action says it ended.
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

namespace tavrin::transaction {

class NonInviteClientTransaction {
 public:
  enum class State : uint8_t { Trying = 0, Proceeding = 1, Completed = 2, Terminated = 3 };

  // Keys the request and arms timers E (unreliable transports only) and F.
  // The first action sends the request. Fails with the key's HeaderError.
  // `written_branch`, when not empty, is the branch this end wrote the
  // request's top Via with (ClientKey::for_written()).
  static std::expected<NonInviteClientTransaction, sip::HeaderError> create(sip::RawMessage request,
                                                                            endpoint::RequestTarget target,
                                                                            TimerValues timers, util::Instant now,
                                                                            std::string_view written_branch = {});
  TransactionAction initial_action() const { return TransactionAction::send(request_); }

  struct ResponseStep {
    TransactionAction action;
    bool passed_up = false;
  };
  // A response whose key found this transaction.
  ResponseStep on_response(const sip::RawMessage& response, util::Instant now);
  // Fires the earliest due timer (E, F, K; ties in that order). Nothing due gives no action.
  TransactionAction on_timer(util::Instant now);
  // The transport carrying the request died.
  TransactionAction on_transport_failure();

  // The earliest armed timer.
  std::optional<util::Instant> next_deadline() const;

  State state() const { return state_; }
  static std::string_view state_name(State state);
  std::string_view state_name() const { return state_name(state_); }

  const ClientKey& key() const { return key_; }
  const endpoint::RequestTarget& target() const { return target_; }
  const sip::RawMessage& request() const { return request_; }
  bool reliable() const { return reliable_; }
  uint32_t retransmissions_sent() const { return retransmissions_sent_; }
  void count_retransmission() { retransmissions_sent_ = raise_saturating(retransmissions_sent_); }
  std::optional<util::Instant> timer_e() const { return timer_e_; }
  std::optional<util::Instant> timer_f() const { return timer_f_; }
  std::optional<util::Instant> timer_k() const { return timer_k_; }

 private:
  NonInviteClientTransaction(ClientKey key, sip::RawMessage request, endpoint::RequestTarget target,
                             TimerValues timers)
      : key_(std::move(key)), target_(target), request_(std::move(request)), timers_(timers) {}

  TransactionAction fire_e(util::Instant now);
  TransactionAction terminate(TransactionFailure failure);

  ClientKey key_;
  endpoint::RequestTarget target_;
  sip::RawMessage request_;
  std::optional<util::Instant> timer_e_;
  std::optional<util::Instant> timer_f_;
  std::optional<util::Instant> timer_k_;
  TimerValues timers_;
  uint32_t exponent_ = 0;
  State state_ = State::Trying;
  bool reliable_ = false;
  uint32_t retransmissions_sent_ = 0;
};

}  // namespace tavrin::transaction
