// SrtpContext: one direction's keys and counters, and the sending transforms
// srtp_protect and srtcp_protect, which turn an RTP or RTCP packet at the
// start of a buffer into SRTP or SRTCP in place by encrypting its payload and
// appending the trailer (tag, MKI, SRTCP index).
//
// A context is always built, whatever the key material: with a master key or
// salt of the wrong length for its suite it keeps its parameters and refuses
// every packet with KeysUnusable. Session keys are derived when the context is
// built, and again on the packet path only when a key derivation rate is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "rtp/srtp/srtp_error.hpp"
#include "rtp/srtp/srtp_params.hpp"

namespace tavrin::srtp {

struct SrtpSessionKeys;
struct SrtpKeyState;

enum class Transform : uint8_t { Srtp, Srtcp };

class SrtpContext {
 public:
  SrtpContext(SrtpParams params, SrtpMasterKey master);
  // A context over session keys given directly, as published vectors give
  // them; it derives nothing and works with any key derivation rate as if
  // none were set.
  static SrtpContext from_session_keys(SrtpParams params, SrtpSessionKeys srtp, SrtpSessionKeys srtcp);
  ~SrtpContext();
  SrtpContext(SrtpContext&&) noexcept;
  SrtpContext& operator=(SrtpContext&&) noexcept;

  const SrtpParams& params() const { return params_; }
  const SrtpMasterKey& master_key() const { return master_; }
  bool usable() const { return keys_ != nullptr; }
  uint64_t srtp_count() const { return srtp_count_; }
  uint64_t srtcp_count() const { return srtcp_count_; }
  uint32_t srtcp_index() const { return srtcp_index_; }
  uint32_t roc() const { return roc_; }

  // New parameters and keys; the sequence state, ROC, counts and SRTCP index
  // stay, so the packet index runs on.
  void replace_keys(SrtpParams params, SrtpMasterKey master);

  // How many packets of a transform the keys allow (lifetime L allows L - 1).
  uint64_t packet_limit(Transform transform) const;

  // The keys of a transform for a packet index. `send`: a new r replaces the
  // keys at once. Otherwise a derivation for a new r goes into `held` and is
  // installed by install_held only after the packet is accepted. Null when the
  // keys are unusable.
  SrtpSessionKeys* keys_for(Transform transform, uint64_t index, std::unique_ptr<SrtpSessionKeys>* held);
  void install_held(Transform transform, uint64_t index, std::unique_ptr<SrtpSessionKeys>& held);

 private:
  friend std::expected<size_t, SrtpError> srtp_protect(SrtpContext&, std::span<uint8_t>, size_t);
  friend std::expected<size_t, SrtpError> srtcp_protect(SrtpContext&, std::span<uint8_t>, size_t);
  SrtpContext() = default;

  SrtpParams params_;
  SrtpMasterKey master_;
  std::unique_ptr<SrtpKeyState> keys_;  // null: unusable
  bool sent_any_ = false;
  uint32_t ssrc_ = 0;  // of the first packet protected; meaningful once sent_any_
  uint16_t last_sequence_ = 0;
  uint32_t roc_ = 0;
  uint64_t srtp_count_ = 0;
  uint64_t srtcp_count_ = 0;
  uint32_t srtcp_index_ = 0;
};

// Protects the RTP packet of `length` bytes at the start of `buffer` (whose
// size is the capacity) in place; the length of the SRTP packet. Every packet
// through one context must carry the SSRC of its first (else SsrcChanged).
std::expected<size_t, SrtpError> srtp_protect(SrtpContext& context, std::span<uint8_t> buffer, size_t length);
// The same for one RTCP packet (a compound packet counts as one).
std::expected<size_t, SrtpError> srtcp_protect(SrtpContext& context, std::span<uint8_t> buffer, size_t length);

}  // namespace tavrin::srtp
