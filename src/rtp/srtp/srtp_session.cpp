// Key changes and the fallback to the previous receiving keys.
#include "rtp/srtp/srtp_session.hpp"

namespace tavrin::srtp {

SrtpSession::SrtpSession(SrtpParams send_params, SrtpMasterKey send_key, SrtpParams receive_params,
                         SrtpMasterKey receive_key)
    : send_(std::move(send_params), std::move(send_key)),
      receive_(std::make_unique<SrtpReceiveState>(std::move(receive_params), std::move(receive_key))) {}

std::expected<size_t, SrtpError> SrtpSession::unprotect_rtp_refused(std::span<uint8_t> packet,
                                                                    const std::expected<size_t, SrtpError>& refused) {
  if (!previous_) return refused;
  if (rollover_countdown_ > 0) --rollover_countdown_;
  auto fallback = srtp_unprotect(*previous_, packet);
  if (rollover_countdown_ == 0) previous_.reset();
  return fallback ? fallback : refused;
}

std::expected<size_t, SrtpError> SrtpSession::unprotect_rtcp(std::span<uint8_t> packet) {
  auto result = srtcp_unprotect(*receive_, packet);
  if (result) {
    previous_.reset();
    return result;
  }
  if (!previous_) return result;
  auto fallback = srtcp_unprotect(*previous_, packet);
  return fallback ? fallback : result;
}

void SrtpSession::set_send_keys(SrtpParams params, SrtpMasterKey key, bool keep_index) {
  if (!keep_index && !key.same_as(send_.master_key())) {
    send_ = SrtpContext(std::move(params), std::move(key));
    return;
  }
  send_.replace_keys(std::move(params), std::move(key));
}

void SrtpSession::set_receive_keys(SrtpParams params, SrtpMasterKey key, bool keep_index) {
  if (!keep_index && !key.same_as(receive_->context().master_key())) {
    previous_.reset();
    previous_ = std::move(receive_);
    receive_ = std::make_unique<SrtpReceiveState>(std::move(params), std::move(key));
    rollover_countdown_ = kRolloverCountdown;
    return;
  }
  receive_->context().replace_keys(std::move(params), std::move(key));
}

}  // namespace tavrin::srtp
