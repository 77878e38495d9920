// The INVITE server transaction (RFC 3261 section 17.2.1 with the Accepted
// state of RFC 6026): every INVITE this end receives, new calls and
// re-INVITEs, while it is answered. It answers "100 Trying" as soon as it
// exists and gives its last response again for retransmitted INVITEs. Over
// UDP timer G resends a final response (T1, 2T1, 4T1 ... capped at T2) until
// the ACK of a 300-699 (then timer I, T4) or of a 2xx arrives; timer H gives
// up on an unacknowledged 300-699 and timer L ends the Accepted state, both
// after 64 x T1.
//
// Proceeding -> Accepted (2xx) -> Terminated (timer L);
// Proceeding -> Completed (300-699) -> Confirmed (ACK) -> Terminated (timer I);
// Completed -> Terminated (timer H). The endpoint retires the record once an
// action says it ended.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/endpoint/request_target.hpp"
#include "core/sip/raw_message.hpp"
#include "core/transaction/action.hpp"
#include "core/transaction/server_key.hpp"
#include "core/transaction/timing.hpp"

namespace tavrin::transaction {

class InviteServerTransaction {
 public:
  enum class State : uint8_t { Proceeding = 0, Accepted = 1, Completed = 2, Confirmed = 3, Terminated = 4 };

  // Keys the INVITE, keeps a detached copy and builds the "100 Trying" (no
  // To tag), which initial_action() sends. Fails with the method's or the
  // key's HeaderError.
  static std::expected<InviteServerTransaction, sip::HeaderError> create(const sip::RawMessage& invite,
                                                                         endpoint::RequestTarget target,
                                                                         TimerValues timers);
  // create() with the INVITE's key (or its error) already worked out by
  // TransactionKey::for_request with method INVITE.
  static std::expected<InviteServerTransaction, sip::HeaderError> create(const sip::RawMessage& invite,
                                                                         KeyOrError key,
                                                                         endpoint::RequestTarget target,
                                                                         TimerValues timers);
  // The transaction of an INVITE whose key is worked out already, with its
  // "100 Trying" (create() once the key read); built where it is returned,
  // so a caller can make it in its final place.
  static InviteServerTransaction build(TransactionKey&& key, const sip::RawMessage& invite,
                                       endpoint::RequestTarget target, TimerValues timers);
  TransactionAction initial_action() const;

  // A response offered for the INVITE:
  //   Proceeding 1xx: kept as the last response and sent;
  //   Proceeding 2xx: Accepted, timer L, and timer G over UDP;
  //   Proceeding 300-699: Completed, timer H, and timer G over UDP;
  //   Accepted 2xx: sent as it is (a 2xx retransmitted by the user agent);
  //   anything else: dropped. The send step never ends the transaction.
  TransactionAction send_response(const sip::RawMessage& response, util::Instant now);
  // A retransmitted INVITE: the last response again in Proceeding and
  // Completed (marked as a retransmission), nothing otherwise.
  TransactionAction on_retransmission() const;

  struct AckStep {
    TransactionAction action;
    // The ACK may acknowledge a 2xx: it goes on to the dialog layer.
    bool to_dialog = false;
  };
  // An ACK whose key found this transaction. Completed: Confirmed with timer
  // I (ended at once when its duration is zero). Accepted: the ACK goes on
  // to the dialog, which acknowledges the 2xx (acknowledge_2xx) when the ACK
  // names the dialog the 2xx made; nothing changes here.
  AckStep on_ack(util::Instant now);
  // The ACK of the 2xx arrived (through the dialog): in Accepted, stops the
  // 2xx retransmissions. False in any other state.
  bool acknowledge_2xx();
  // Fires the earliest due timer (G, H, I, L; ties in that order).
  TransactionAction on_timer(util::Instant now);

  std::optional<util::Instant> next_deadline() const;

  State state() const { return state_; }
  static std::string_view state_name(State state);
  std::string_view state_name() const { return state_name(state_); }
  // No final response sent yet.
  bool unanswered() const { return state_ == State::Proceeding; }

  const TransactionKey& key() const { return key_; }
  const endpoint::RequestTarget& target() const { return target_; }
  const sip::RawMessage& request() const { return request_; }
  const std::optional<sip::RawMessage>& last_response() const { return last_response_; }
  bool reliable() const { return target_.reliable(); }
  bool ack_received() const { return ack_received_; }
  uint32_t retransmissions_sent() const { return retransmissions_sent_; }
  void count_retransmission() { retransmissions_sent_ = raise_saturating(retransmissions_sent_); }
  std::optional<util::Instant> timer_g() const { return timer_g_; }
  std::optional<util::Instant> timer_h() const { return timer_h_; }
  std::optional<util::Instant> timer_l() const { return timer_l_; }

 private:
  InviteServerTransaction(TransactionKey&& key, sip::RawMessage&& request, endpoint::RequestTarget target,
                          TimerValues timers)
      : key_(std::move(key)), target_(target), request_(std::move(request)), timers_(timers) {}

  void start_final(const sip::RawMessage& response, State state, util::Instant now);
  TransactionAction terminate(TransactionFailure failure);

  TransactionKey key_;
  endpoint::RequestTarget target_;
  sip::RawMessage request_;
  std::optional<sip::RawMessage> last_response_;
  std::optional<util::Instant> timer_g_;
  std::optional<util::Instant> timer_h_;
  std::optional<util::Instant> timer_i_;
  std::optional<util::Instant> timer_l_;
  TimerValues timers_;
  uint32_t exponent_ = 0;
  State state_ = State::Proceeding;
  bool ack_received_ = false;
  uint32_t retransmissions_sent_ = 0;
};

}  // namespace tavrin::transaction
