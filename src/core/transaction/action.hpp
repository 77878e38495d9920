// TransactionAction: what one step of a transaction state machine asks of the
// endpoint: a message to transmit (or none), whether the transaction has
// ended, and the failure that ended it. The send path queues the message and
// the endpoint retires an ended transaction with the matching outcome.
#pragma once

#include <cstdint>
#include <optional>

#include "core/sip/raw_message.hpp"
#include "util/time.hpp"

namespace tavrin::transaction {

enum class TransactionFailure : uint8_t { None = 0, Timeout = 1, TransportFailure = 2 };

// How a transaction ended, as the endpoint reports it.
enum class TransactionEnd : uint8_t { Completed = 0, TimedOut = 1, TransportFailed = 2 };

struct TransactionAction {
  std::optional<sip::RawMessage> message;
  // The message is a resend of what a timer fired for (counted as a retransmission).
  bool retransmission = false;
  bool ended = false;
  TransactionFailure failure = TransactionFailure::None;

  static TransactionAction none() { return {}; }
  static TransactionAction send(sip::RawMessage message) { return {std::move(message), false, false, {}}; }
  static TransactionAction resend(sip::RawMessage message) { return {std::move(message), true, false, {}}; }
  static TransactionAction end(TransactionFailure failure) { return {std::nullopt, false, true, failure}; }

  // The outcome an ended transaction is retired with.
  TransactionEnd outcome() const {
    switch (failure) {
      case TransactionFailure::Timeout: return TransactionEnd::TimedOut;
      case TransactionFailure::TransportFailure: return TransactionEnd::TransportFailed;
      case TransactionFailure::None: break;
    }
    return TransactionEnd::Completed;
  }
};

// A deadline is due when it is not after `now`.
inline bool due(const std::optional<util::Instant>& deadline, util::Instant now) {
  return deadline && *deadline <= now;
}

}  // namespace tavrin::transaction
