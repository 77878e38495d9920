// The non-INVITE server transaction (RFC 3261 section 17.2.2): every request
// this end receives but INVITE and ACK, while it is answered. It keeps the
// last response it sent and gives it again for each retransmitted request
// once it has one; after its final response it absorbs retransmissions until
// timer J (64 x T1 over UDP; zero over reliable transports, where the final
// response ends it at once).
//
// Trying -> Proceeding (1xx sent) -> Completed (final sent) -> Terminated
// (timer J). It never ends by itself in Trying or Proceeding: the endpoint's
// answer deadline gives it a final response. The endpoint retires the record
// once an action says it ended.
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

class NonInviteServerTransaction {
 public:
  enum class State : uint8_t { Trying = 0, Proceeding = 1, Completed = 2, Terminated = 3 };

  // Keys the request with its own method and keeps a detached copy of it.
  // Sends nothing. Fails with the method's or the key's HeaderError.
  static std::expected<NonInviteServerTransaction, sip::HeaderError> create(const sip::RawMessage& request,
                                                                            endpoint::RequestTarget target,
                                                                            TimerValues timers);
  // create() with the request's key (or its error) already worked out by
  // TransactionKey::for_request with its own method.
  static std::expected<NonInviteServerTransaction, sip::HeaderError> create(const sip::RawMessage& request,
                                                                            KeyOrError key,
                                                                            endpoint::RequestTarget target,
                                                                            TimerValues timers);

  // The transaction of a request whose key is worked out already (create()
  // once the key read); built where it is returned, so a caller can make it
  // in its final place.
  static NonInviteServerTransaction build(TransactionKey&& key, const sip::RawMessage& request,
                                          endpoint::RequestTarget target, TimerValues timers) {
    return NonInviteServerTransaction(std::move(key), request.detach(), target, timers);
  }

  // A response offered for the request. Not a response, or a transaction
  // already Completed or Terminated: nothing is sent. A 1xx moves to
  // Proceeding; a final response to Completed with timer J, and ends the
  // transaction at once over a reliable transport.
  TransactionAction send_response(const sip::RawMessage& response, util::Instant now);
  // A retransmission of the request: the last response again in Proceeding
  // and Completed (marked as a retransmission), nothing in Trying and Terminated.
  TransactionAction on_retransmission() const;
  // Timer J: Terminated, ended without failure. Nothing due gives no action.
  TransactionAction on_timer(util::Instant now);

  // Timer J when armed; none otherwise.
  std::optional<util::Instant> next_deadline() const { return timer_j_; }

  State state() const { return state_; }
  static std::string_view state_name(State state);
  std::string_view state_name() const { return state_name(state_); }
  // Still waiting for its final response.
  bool unanswered() const { return state_ == State::Trying || state_ == State::Proceeding; }

  const TransactionKey& key() const { return key_; }
  const endpoint::RequestTarget& target() const { return target_; }
  const sip::RawMessage& request() const { return request_; }
  const std::optional<sip::RawMessage>& last_response() const { return last_response_; }
  bool reliable() const { return target_.reliable(); }
  uint32_t retransmissions_sent() const { return retransmissions_sent_; }
  void count_retransmission() { retransmissions_sent_ = raise_saturating(retransmissions_sent_); }
  std::optional<util::Instant> timer_j() const { return timer_j_; }

 private:
  NonInviteServerTransaction(TransactionKey&& key, sip::RawMessage&& request, endpoint::RequestTarget target,
                             TimerValues timers)
      : key_(std::move(key)), target_(target), request_(std::move(request)), timers_(timers) {}

  TransactionKey key_;
  endpoint::RequestTarget target_;
  sip::RawMessage request_;
  std::optional<sip::RawMessage> last_response_;
  std::optional<util::Instant> timer_j_;
  TimerValues timers_;
  State state_ = State::Trying;
  uint32_t retransmissions_sent_ = 0;
};

}  // namespace tavrin::transaction
