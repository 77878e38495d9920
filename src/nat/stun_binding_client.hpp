// One STUN Binding transaction (RFC 8489 section 6.2.1) to one server over
// UDP, sans-I/O: the owner supplies the transaction id and the time, sends the
// request whenever an operation answers Send, and hands in the datagrams that
// arrive from the server. Retransmissions follow the shared STUN rule: after
// the n-th transmission wait RTO x 2^(n-1) while n is below Rc, then Rm x RTO,
// never more than 600 s. The client sends no credentials: an answer asking
// for them ends the transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nat/stun_message.hpp"
#include "util/time.hpp"

namespace tavrin::nat {

struct StunBindingSettings {
  util::Duration rto = util::Duration::from_millis(500);  // first retransmission time-out
  uint32_t rc = 7;                                        // number of transmissions
  uint32_t rm = 16;                                       // multiple of rto waited after the last one
  bool fingerprint = true;                                // the request ends with FINGERPRINT
};

// How a transaction ended without an address.
struct BindingFailure {
  enum class Kind : uint8_t {
    Alternate,           // a 300 answer named another server: `alternate`
    TimedOut,            // no usable answer after the last transmission
    CredentialsRefused,  // the server asked for credentials (401 or 438)
    UnknownAttribute,    // an unknown comprehension-required attribute, or a 420
    ErrorCode,           // any other error answer: `code` (0 without ERROR-CODE)
    NoAddress,           // a success answer without a mapped address
    RequestTooLarge,     // the request could not be written
  };
  Kind kind = Kind::TimedOut;
  util::SocketAddress alternate;
  uint16_t code = 0;
  friend bool operator==(const BindingFailure&, const BindingFailure&) = default;
};

struct BindingOutcome {
  enum class Kind : uint8_t { Nothing, Send, Mapped, Failed };
  Kind kind = Kind::Nothing;
  util::SocketAddress mapped;  // Mapped
  BindingFailure failure;      // Failed
};

class StunBindingClient {
 public:
  enum class State : uint8_t { Idle, Running, Done };

  explicit StunBindingClient(const StunBindingSettings& settings);

  // Begins a fresh transaction with `transaction_id`, forgetting the last
  // one: Send, or Failed with RequestTooLarge.
  BindingOutcome start(const StunTransactionId& transaction_id, util::Instant now);
  // The timer step, for when `deadline` has passed: Nothing, Send, or Failed
  // with TimedOut.
  BindingOutcome handle_timeout(util::Instant now);
  // A datagram from the server: Nothing (not a final answer of this
  // transaction), Mapped or Failed.
  BindingOutcome receive(std::span<const uint8_t> datagram);

  // The request to send on every Send, unchanged across retransmissions.
  const std::vector<uint8_t>& request_bytes() const { return request_bytes_; }
  // When handle_timeout must next run; none unless running.
  std::optional<util::Instant> deadline() const { return deadline_; }
  std::optional<util::SocketAddress> mapped() const { return mapped_; }
  std::optional<StunTransactionId> transaction_id() const { return transaction_id_; }
  uint32_t transmissions() const { return transmissions_; }
  State state() const { return state_; }

 private:
  BindingOutcome finish_failed(BindingFailure failure);
  void arm(util::Instant now, util::Duration wait);

  std::vector<uint8_t> request_bytes_;
  util::Duration rto_;
  uint32_t rc_;
  uint32_t rm_;
  bool fingerprint_;
  std::optional<util::Instant> deadline_;
  std::optional<util::SocketAddress> mapped_;
  uint32_t transmissions_ = 0;
  std::optional<StunTransactionId> transaction_id_;
  bool final_wait_ = false;
  State state_ = State::Idle;
};

}  // namespace tavrin::nat
