// SrtpSession: the SRTP state of one RTP stream. The sending context, the
// receive state of the far end's sources and, for a while after the receiving
// keys change, the receive state of the keys before: a packet the new keys
// refuse is tried again with the old ones, until a packet is accepted under
// the new keys or 250 RTP packets have been refused by them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "rtp/srtp/receive_state.hpp"

namespace tavrin::srtp {

inline constexpr uint32_t kRolloverCountdown = 250;

class SrtpSession {
 public:
  // Never fails: a key of the wrong length makes its direction refuse every
  // packet with KeysUnusable.
  SrtpSession(SrtpParams send_params, SrtpMasterKey send_key, SrtpParams receive_params, SrtpMasterKey receive_key);

  std::expected<size_t, SrtpError> protect_rtp(std::span<uint8_t> buffer, size_t length) {
    return srtp_protect(send_, buffer, length);
  }
  std::expected<size_t, SrtpError> protect_rtcp(std::span<uint8_t> buffer, size_t length) {
    return srtcp_protect(send_, buffer, length);
  }
  // A packet the current keys accept goes no further than here; a refused
  // one is tried with the previous keys out of line.
  // One object is returned on every path, so it is built in the caller's slot.
  std::expected<size_t, SrtpError> unprotect_rtp(std::span<uint8_t> packet) {
    std::expected<size_t, SrtpError> result = srtp_unprotect(*receive_, packet);
    if (result) [[likely]] {
      if (previous_) [[unlikely]] previous_.reset();
    } else {
      result = unprotect_rtp_refused(packet, result);
    }
    return result;
  }
  std::expected<size_t, SrtpError> unprotect_rtcp(std::span<uint8_t> packet);

  // With keep_index false and a key or salt that differs from the installed
  // one, the direction starts afresh (for receiving, the old state becomes the
  // previous one); otherwise only the parameters and keys are replaced and the
  // counters and source state run on.
  void set_send_keys(SrtpParams params, SrtpMasterKey key, bool keep_index);
  void set_receive_keys(SrtpParams params, SrtpMasterKey key, bool keep_index);

  const SrtpContext& send() const { return send_; }
  const SrtpReceiveState& receive() const { return *receive_; }
  bool has_previous() const { return previous_ != nullptr; }
  uint32_t rollover_countdown() const { return rollover_countdown_; }

 private:
  // The packet the current keys refused with `refused`, tried with the previous ones.
  std::expected<size_t, SrtpError> unprotect_rtp_refused(std::span<uint8_t> packet,
                                                         const std::expected<size_t, SrtpError>& refused);

  SrtpContext send_;
  std::unique_ptr<SrtpReceiveState> receive_;
  std::unique_ptr<SrtpReceiveState> previous_;
  uint32_t rollover_countdown_ = 0;
};

}  // namespace tavrin::srtp
