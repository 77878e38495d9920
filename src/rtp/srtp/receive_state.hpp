// SrtpReceiveState: what one receiving direction keeps (its context, eight
// source slots per transform with their rollover counters and replay windows,
// a ring of 32 retired sources per transform, and the accepted counts), and
// the receiving transforms srtp_unprotect and srtcp_unprotect.
//
// A refused packet changes nothing: the state stays as it was, and a packet
// refused by its tag (or by the AEAD check) keeps its own bytes, so that it
// can be tried again with another receive state. Replay is checked before
// authentication; the window records an index only once its packet has been
// authenticated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "rtp/srtp/srtp_context.hpp"

namespace tavrin::srtp {

__extension__ typedef unsigned __int128 WindowBits;

// Bit k set: index highest - k was accepted.
struct ReplayWindow {
  bool has_highest = false;
  uint64_t highest = 0;
  WindowBits bits = 0;

  // True when the index was accepted before or is 128 or more below the highest.
  bool refuses(uint64_t index) const;
  void record(uint64_t index);
  bool operator==(const ReplayWindow&) const = default;
};

struct SrtpSourceSlot {
  bool used = false;
  uint32_t ssrc = 0;
  uint64_t stamp = 0;
  ReplayWindow window;
  bool has_sequence_reference = false;
  uint16_t highest_sequence = 0;  // s_l
  uint32_t roc = 0;
  bool operator==(const SrtpSourceSlot&) const = default;
};

struct SrtcpSourceSlot {
  bool used = false;
  uint32_t ssrc = 0;
  uint64_t stamp = 0;
  ReplayWindow window;
  bool operator==(const SrtcpSourceSlot&) const = default;
};

struct RetiredSource {
  bool used = false;
  uint32_t ssrc = 0;
  uint64_t highest = 0;
};

struct RetiredSources {
  std::array<RetiredSource, 32> entries{};
  uint8_t cursor = 0;

  const RetiredSource* find(uint32_t ssrc) const;
  void remember(uint32_t ssrc, uint64_t highest);
};

inline constexpr size_t kSourceSlots = 8;

class SrtpReceiveState {
 public:
  explicit SrtpReceiveState(SrtpContext context) : context_(std::move(context)) {}
  SrtpReceiveState(SrtpParams params, SrtpMasterKey master) : context_(std::move(params), std::move(master)) {}

  SrtpContext& context() { return context_; }
  const SrtpContext& context() const { return context_; }
  uint64_t srtp_accepted() const { return srtp_accepted_; }
  uint64_t srtcp_accepted() const { return srtcp_accepted_; }
  const std::array<SrtpSourceSlot, kSourceSlots>& srtp_slots() const { return srtp_slots_; }
  const std::array<SrtcpSourceSlot, kSourceSlots>& srtcp_slots() const { return srtcp_slots_; }

 private:
  friend std::expected<size_t, SrtpError> srtp_unprotect(SrtpReceiveState&, std::span<uint8_t>);
  friend std::expected<size_t, SrtpError> srtcp_unprotect(SrtpReceiveState&, std::span<uint8_t>);

  SrtpContext context_;
  std::array<SrtpSourceSlot, kSourceSlots> srtp_slots_{};
  uint64_t srtp_stamp_ = 0;
  std::array<SrtcpSourceSlot, kSourceSlots> srtcp_slots_{};
  uint64_t srtcp_stamp_ = 0;
  RetiredSources srtp_retired_;
  RetiredSources srtcp_retired_;
  uint64_t srtp_accepted_ = 0;
  uint64_t srtcp_accepted_ = 0;
};

// Unprotects an SRTP packet in place; the length of the RTP packet at the
// start of the buffer (the trailer is to be dropped).
std::expected<size_t, SrtpError> srtp_unprotect(SrtpReceiveState& state, std::span<uint8_t> packet);
// The same for SRTCP; the length of the RTCP packet.
std::expected<size_t, SrtpError> srtcp_unprotect(SrtpReceiveState& state, std::span<uint8_t> packet);

}  // namespace tavrin::srtp
