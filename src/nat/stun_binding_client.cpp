// The STUN Binding client: its request, retransmission timer and answers.
#include "nat/stun_binding_client.hpp"

#include <algorithm>

#include "nat/stun_writer.hpp"

namespace tavrin::nat {

namespace {

// Runs one request at a time as a small state machine that does no I/O and reads no clock. start
// builds the request and arms the first deadline, handle_timeout resends or gives up, and receive
// turns a matching answer into an address or a failure. Both act only while the state is Running,
// so a finished transaction ignores late timers and datagrams until start is called again.
constexpr util::Duration kMaxWait = util::Duration::from_secs(600);

BindingOutcome send() { return {BindingOutcome::Kind::Send, {}, {}}; }

BindingFailure failure(BindingFailure::Kind kind, uint16_t code = 0) { return {kind, {}, code}; }

}  // namespace

StunBindingClient::StunBindingClient(const StunBindingSettings& settings)
    : rto_(settings.rto), rc_(settings.rc), rm_(settings.rm), fingerprint_(settings.fingerprint) {}

// Counts from the caller's time, not the previous deadline, so a late handle_timeout delays every
// later step too.
void StunBindingClient::arm(util::Instant now, util::Duration wait) {
  deadline_ = now.saturating_add(std::min(wait, kMaxWait));
}

BindingOutcome StunBindingClient::finish_failed(BindingFailure why) {
  state_ = State::Done;
  deadline_.reset();
  return {BindingOutcome::Kind::Failed, {}, why};
}

BindingOutcome StunBindingClient::start(const StunTransactionId& transaction_id, util::Instant now) {
  // Cleared before the request is written, so a failed start leaves nothing of the previous
  // transaction behind.
  mapped_.reset();
  final_wait_ = false;
  request_bytes_.clear();
  transaction_id_.reset();
  transmissions_ = 0;
  StunWriter writer(StunClass::Request, stun_method::Binding, transaction_id);
  if (fingerprint_ && !writer.add_fingerprint()) return finish_failed(failure(BindingFailure::Kind::RequestTooLarge));
  request_bytes_ = std::move(writer).take();
  transaction_id_ = transaction_id;
  state_ = State::Running;
  transmissions_ = 1;
  // With rc 0 or 1 the first transmission is also the last.
  if (rc_ < 2) {
    final_wait_ = true;
    arm(now, rto_.saturating_mul(rm_));
  } else {
    arm(now, rto_);
  }
  return send();
}

BindingOutcome StunBindingClient::handle_timeout(util::Instant now) {
  if (state_ != State::Running || !deadline_ || *deadline_ > now) return {};
  if (final_wait_) return finish_failed(failure(BindingFailure::Kind::TimedOut));
  const uint32_t n = transmissions_;
  transmissions_ = n + 1;
  // With rto 500 ms, rc 7 and rm 16, sends fall at 0, 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s, and the
  // time-out at 39.5 s. The sum is 64-bit so it cannot wrap, and the capped exponent keeps the
  // shift valid for a large rc.
  if (static_cast<uint64_t>(n) + 1 < rc_) {
    arm(now, rto_.saturating_mul(uint64_t{1} << std::min(n, 16u)));
  } else {
    final_wait_ = true;
    arm(now, rto_.saturating_mul(rm_));
  }
  return send();
}

BindingOutcome StunBindingClient::receive(std::span<const uint8_t> datagram) {
  if (state_ != State::Running) return {};
  const auto answer = StunMessage::parse_exact(datagram);
  if (!answer || answer->method() != stun_method::Binding || answer->transaction_id() != transaction_id_) return {};
  const StunClass stun_class = answer->stun_class();
  if (stun_class != StunClass::SuccessResponse && stun_class != StunClass::ErrorResponse) return {};
  // A mismatch is ignored and the timer keeps running; an answer without FINGERPRINT is accepted.
  if (answer->verify_fingerprint() == IntegrityCheck::Failed) return {};

  // Checked before the error code, so a 401 carrying such an attribute reports UnknownAttribute.
  if (answer->unknown_comprehension_required()) return finish_failed(failure(BindingFailure::Kind::UnknownAttribute));
  const auto error = answer->error_code();
  if (stun_class == StunClass::ErrorResponse && error && (error->code == 401 || error->code == 438)) {
    return finish_failed(failure(BindingFailure::Kind::CredentialsRefused));
  }
  if (stun_class == StunClass::SuccessResponse) {
    auto address = answer->xor_mapped_address();
    if (!address) address = answer->mapped_address();
    if (!address) return finish_failed(failure(BindingFailure::Kind::NoAddress));
    mapped_ = *address;
    state_ = State::Done;
    deadline_.reset();
    return {BindingOutcome::Kind::Mapped, *address, {}};
  }
  if (!error) return finish_failed(failure(BindingFailure::Kind::ErrorCode, 0));
  if (error->code == 300) {
    // Without a readable alternate, the 300 is reported as a plain error code.
    if (const auto alternate = answer->alternate_server()) {
      return finish_failed({BindingFailure::Kind::Alternate, *alternate, 0});
    }
    return finish_failed(failure(BindingFailure::Kind::ErrorCode, 300));
  }
  if (error->code == 420) return finish_failed(failure(BindingFailure::Kind::UnknownAttribute));
  return finish_failed(failure(BindingFailure::Kind::ErrorCode, error->code));
}

}  // namespace tavrin::nat
