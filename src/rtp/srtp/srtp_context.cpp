// The context's key state and the sending transforms.
#include "rtp/srtp/srtp_context.hpp"

#include <cstring>

#include "core/sdp/crypto.hpp"
#include "rtp/srtp/session_keys.hpp"
#include "rtp/srtp/transform_inputs.hpp"
#include "util/bytes.hpp"

namespace tavrin::srtp {

// Prepares the SRTP and SRTCP session keys of a context and uses them to protect outgoing packets
// in place. Both sending transforms take the same path: they check the key state, packet count and
// lengths, ask keys_for for the key set that suits the packet's index, encrypt, and append the
// trailer. The sequence state and packet counts in the context move on only at the end, after
// every step has succeeded. Where a key derivation rate is set, keys_for derives again when the
// index enters a new period. It either replaces the stored set at once or hands the new one to the
// caller, to be stored later through install_held.
struct SrtpKeyState {
  SrtpSessionKeys srtp;
  SrtpSessionKeys srtcp;
  // The r that each stored set was derived with. Zero agrees with derive_state, which derives both
  // sets at r = 0.
  uint64_t srtp_r = 0;
  uint64_t srtcp_r = 0;
  bool derives = true;  // false for keys given directly
};

namespace {

// An SRTP index is a 32-bit rollover counter and a 16-bit sequence number, 48 bits in all. An
// SRTCP index has 31 bits, as it shares a 32-bit word with the encryption flag.
constexpr uint64_t kSrtpLimit = uint64_t{1} << 48;
constexpr uint64_t kSrtcpLimit = uint64_t{1} << 31;

// Null when either set cannot be derived, so a key state holds both sets or does not exist.
std::unique_ptr<SrtpKeyState> derive_state(const SrtpParams& params, const SrtpMasterKey& master) {
  auto srtp = srtp_derive_session_keys(master, params.suite, kLabelSrtpEncryption, kLabelSrtpAuthentication,
                                       kLabelSrtpSalt, 0);
  if (!srtp) return nullptr;
  auto srtcp = srtp_derive_session_keys(master, params.suite, kLabelSrtcpEncryption, kLabelSrtcpAuthentication,
                                        kLabelSrtcpSalt, 0);
  if (!srtcp) return nullptr;
  return std::make_unique<SrtpKeyState>(SrtpKeyState{std::move(*srtp), std::move(*srtcp)});
}

std::optional<SrtpSessionKeys> derive_for(const SrtpParams& params, const SrtpMasterKey& master, Transform transform,
                                          uint64_t r) {
  return transform == Transform::Srtp
             ? srtp_derive_session_keys(master, params.suite, kLabelSrtpEncryption, kLabelSrtpAuthentication,
                                        kLabelSrtpSalt, r)
             : srtp_derive_session_keys(master, params.suite, kLabelSrtcpEncryption, kLabelSrtcpAuthentication,
                                        kLabelSrtcpSalt, r);
}

SrtpError error(SrtpErrorKind kind) { return SrtpError{.kind = kind}; }

}  // namespace

// derive_state reads the members, not the moved-from parameters, so params_ and master_ have to be
// declared before keys_ in the class.
SrtpContext::SrtpContext(SrtpParams params, SrtpMasterKey master)
    : params_(std::move(params)), master_(std::move(master)), keys_(derive_state(params_, master_)) {}

SrtpContext SrtpContext::from_session_keys(SrtpParams params, SrtpSessionKeys srtp, SrtpSessionKeys srtcp) {
  SrtpContext context;
  context.params_ = std::move(params);
  context.keys_ = std::make_unique<SrtpKeyState>(SrtpKeyState{std::move(srtp), std::move(srtcp)});
  // There is no master key to derive from, so this flag makes keys_for return the given sets for
  // every index, whatever the derivation rate.
  context.keys_->derives = false;
  return context;
}

// Defaulted here because destroying or moving keys_ needs the complete SrtpKeyState, which is
// defined in this file.
SrtpContext::~SrtpContext() = default;
SrtpContext::SrtpContext(SrtpContext&&) noexcept = default;
SrtpContext& SrtpContext::operator=(SrtpContext&&) noexcept = default;

void SrtpContext::replace_keys(SrtpParams params, SrtpMasterKey master) {
  params_ = std::move(params);
  master_ = std::move(master);
  // Comes after both assignments, since it derives from the new members. The sets start at r = 0
  // again; if the next packet's index lies in a later period, keys_for derives for that one.
  keys_ = derive_state(params_, master_);
}

uint64_t SrtpContext::packet_limit(Transform transform) const {
  const uint64_t cap = transform == Transform::Srtp ? kSrtpLimit : kSrtcpLimit;
  if (!params_.lifetime) return cap;
  const uint64_t lifetime = *params_.lifetime;
  // Zero is handled first because 0 - 1 would wrap to a huge limit. A lifetime of 1000 gives a
  // limit of 999.
  return lifetime == 0 ? 0 : std::min(lifetime - 1, cap);
}

// With held null, a newly derived set replaces the stored one. With held given, the stored set
// stays as it was and the new one goes to *held, so the caller can drop it or pass it to
// install_held. If the stored set already fits, *held is not touched. The returned pointer refers
// to the stored set or to *held and lasts only as long as that one is kept.
SrtpSessionKeys* SrtpContext::keys_for(Transform transform, uint64_t index, std::unique_ptr<SrtpSessionKeys>* held) {
  if (!keys_) return nullptr;
  SrtpKeyState& state = *keys_;
  SrtpSessionKeys& current = transform == Transform::Srtp ? state.srtp : state.srtcp;
  if (!params_.key_derivation_rate || !state.derives) return &current;
  const uint8_t e = *params_.key_derivation_rate;
  // The rate is the power of two 2^e. With e = 10, index 5000 gives r = 4, and the keys change at
  // index 5120. Shifting a 64-bit value by 64 or more is undefined, hence the separate case.
  const uint64_t r = e >= 64 ? 0 : index >> e;
  uint64_t& current_r = transform == Transform::Srtp ? state.srtp_r : state.srtcp_r;
  if (r == current_r) return &current;
  auto fresh = derive_for(params_, master_, transform, r);
  if (!fresh) return nullptr;
  if (held == nullptr) {
    current = std::move(*fresh);
    current_r = r;
    return &current;
  }
  *held = std::make_unique<SrtpSessionKeys>(std::move(*fresh));
  return held->get();
}

// Does nothing when keys_for derived no new set. The index must be the one given to keys_for,
// because r is worked out from it again. Pointers into held are dead afterwards.
void SrtpContext::install_held(Transform transform, uint64_t index, std::unique_ptr<SrtpSessionKeys>& held) {
  if (!held || !keys_ || !params_.key_derivation_rate) return;
  const uint8_t e = *params_.key_derivation_rate;
  const uint64_t r = e >= 64 ? 0 : index >> e;
  if (transform == Transform::Srtp) {
    keys_->srtp = std::move(*held);
    keys_->srtp_r = r;
  } else {
    keys_->srtcp = std::move(*held);
    keys_->srtcp_r = r;
  }
  held.reset();
}

std::expected<size_t, SrtpError> srtp_protect(SrtpContext& context, std::span<uint8_t> buffer, size_t length) {
  if (!context.usable()) return std::unexpected(error(SrtpErrorKind::KeysUnusable));
  if (context.srtp_count_ >= context.packet_limit(Transform::Srtp)) {
    return std::unexpected(error(SrtpErrorKind::KeyExhausted));
  }
  if (length > buffer.size()) return std::unexpected(SrtpError{.kind = SrtpErrorKind::BadLength, .length = length});
  if (length == 0) return std::unexpected(SrtpError{.kind = SrtpErrorKind::BadLength, .length = 0});
  const auto header = rtp_header_length(buffer.first(length));
  if (!header) return std::unexpected(error(SrtpErrorKind::Malformed));

  const SrtpParams& params = context.params_;
  const SuiteInfo info = suite_info(params.suite);
  const size_t mki = params.mki_length();
  // AEAD output always includes its tag; for the other suites the tag depends on authenticate_rtp.
  const size_t tag = info.aead ? info.srtp_tag : params.authenticate_rtp ? info.srtp_tag : 0;
  // A 172-byte packet with a 4-byte MKI and a 10-byte tag needs 186 bytes.
  const size_t needed = length + mki + tag;
  // A packet no receiver would open is not sent.
  if (needed > kMaxSrtpPacketBytes) return std::unexpected(SrtpError{.kind = SrtpErrorKind::BadLength, .length = length});
  if (needed > buffer.size()) {
    return std::unexpected(
        SrtpError{.kind = SrtpErrorKind::BufferTooSmall, .needed = needed, .capacity = buffer.size()});
  }

  uint8_t* p = buffer.data();
  const uint16_t sequence = util::load_be16(p + 2);
  const uint32_t ssrc = util::load_be32(p + 8);
  uint32_t roc = context.roc_;
  if (context.sent_any_) {
    // After the first packet the context is tied to its SSRC, as the rollover counter and last
    // sequence number belong to one source.
    if (ssrc != context.ssrc_) return std::unexpected(error(SrtpErrorKind::SsrcChanged));
    // The distance is taken modulo 2^16. After 65530, sequence 5 is 11 ahead and accepted; after
    // 100, sequence 99 is 65535 ahead and refused, as is a repeat at distance 0. This keeps each
    // index, and with it the keystream, from being used twice.
    const uint16_t ahead = static_cast<uint16_t>(sequence - context.last_sequence_);
    if (ahead == 0 || ahead > 32767) return std::unexpected(error(SrtpErrorKind::SequenceNotAdvancing));
    // An accepted sequence number that is smaller than the last has passed 65535, so it belongs to
    // the next rollover period. At the highest counter value there is no next period and the
    // packet is refused.
    if (sequence < context.last_sequence_) {
      if (roc == UINT32_MAX) return std::unexpected(error(SrtpErrorKind::SequenceNotAdvancing));
      ++roc;
    }
  }
  const uint64_t index = (uint64_t{roc} << 16) | sequence;
  SrtpSessionKeys* keys = context.keys_for(Transform::Srtp, index, nullptr);
  if (keys == nullptr) return std::unexpected(error(SrtpErrorKind::KeysUnusable));

  const std::span<uint8_t> payload = buffer.subspan(*header, length - *header);
  size_t at = length;
  if (info.aead) {
    uint8_t nonce[crypto::kGcmNonceSize];
    srtp_aead_nonce(keys->salt, ssrc, roc, sequence, nonce);
    // The RTP header stays readable but is authenticated as associated data. The tag is written
    // straight after the payload, so the suite's srtp_tag used in the size check has to equal
    // kGcmTagSize.
    const std::span<const uint8_t> aad[] = {buffer.first(*header)};
    if (!keys->cipher.gcm().seal(nonce, aad, payload, buffer.subspan(length).first<crypto::kGcmTagSize>())) {
      return std::unexpected(error(SrtpErrorKind::CipherFailure));
    }
    at += crypto::kGcmTagSize;
  } else if (params.encrypt_rtp && !srtp_keystream(*keys, info.f8, p, ssrc, roc, index, payload)) {
    return std::unexpected(error(SrtpErrorKind::CipherFailure));
  }
  // The MKI follows the AEAD tag but comes before the HMAC tag, which is why this step stands
  // between the two.
  if (mki != 0) {
    std::memcpy(p + at, params.mki->bytes().data(), mki);
    at += mki;
  }
  if (!info.aead && params.authenticate_rtp) {
    // Computed after encryption, over the header and the payload as sent. The rollover counter is
    // included though it is not in the packet; the MKI is not covered.
    const crypto::Sha1Digest digest = srtp_auth_tag(*keys->auth_key, buffer.first(length), roc);
    std::memcpy(p + at, digest.data(), tag);
    at += tag;
  }
  // Reached only on success, so a refused packet does not use up its sequence number or count
  // against the limit.
  context.sent_any_ = true;
  context.ssrc_ = ssrc;
  context.last_sequence_ = sequence;
  context.roc_ = roc;
  ++context.srtp_count_;
  return at;
}

std::expected<size_t, SrtpError> srtcp_protect(SrtpContext& context, std::span<uint8_t> buffer, size_t length) {
  if (!context.usable()) return std::unexpected(error(SrtpErrorKind::KeysUnusable));
  if (context.srtcp_count_ >= context.packet_limit(Transform::Srtcp)) {
    return std::unexpected(error(SrtpErrorKind::KeyExhausted));
  }
  // The first 8 bytes, which include the sender's SSRC at offset 4, stay in clear, so a shorter
  // packet cannot be handled.
  if (length > buffer.size() || length < 8) {
    return std::unexpected(SrtpError{.kind = SrtpErrorKind::BadLength, .length = length});
  }
  const SrtpParams& params = context.params_;
  const SuiteInfo info = suite_info(params.suite);
  const size_t mki = params.mki_length();
  const size_t needed = length + 4 + info.srtcp_tag + mki;
  if (needed > kMaxSrtpPacketBytes) return std::unexpected(SrtpError{.kind = SrtpErrorKind::BadLength, .length = length});
  if (needed > buffer.size()) {
    return std::unexpected(
        SrtpError{.kind = SrtpErrorKind::BufferTooSmall, .needed = needed, .capacity = buffer.size()});
  }
  uint8_t* p = buffer.data();
  const bool encrypt = params.encrypt_rtcp;
  const uint32_t index = context.srtcp_index_;
  // The top bit tells the receiver that the packet is encrypted: index 5 gives 0x80000005 when
  // encrypted and 0x00000005 when not.
  const uint32_t word = (encrypt ? 0x80000000u : 0) | index;
  const uint32_t ssrc = util::load_be32(p + 4);
  SrtpSessionKeys* keys = context.keys_for(Transform::Srtcp, index, nullptr);
  if (keys == nullptr) return std::unexpected(error(SrtpErrorKind::KeysUnusable));

  size_t at = length;
  if (info.aead) {
    uint8_t nonce[crypto::kGcmNonceSize];
    srtcp_aead_nonce(keys->salt, ssrc, index, nonce);
    uint8_t word_bytes[4];
    // The index word is authenticated but stands after the tag in the packet, so a separate copy
    // of it serves as associated data.
    util::store_be32(word_bytes, word);
    const auto tag = buffer.subspan(length).first<crypto::kGcmTagSize>();
    bool ok;
    if (encrypt) {
      const std::span<const uint8_t> aad[] = {buffer.first(8), word_bytes};
      ok = keys->cipher.gcm().seal(nonce, aad, buffer.subspan(8, length - 8), tag);
    } else {
      // Without encryption the whole packet becomes associated data and the plaintext is empty, so
      // seal only produces a tag.
      const std::span<const uint8_t> aad[] = {buffer.first(length), word_bytes};
      ok = keys->cipher.gcm().seal(nonce, aad, {}, tag);
    }
    if (!ok) return std::unexpected(error(SrtpErrorKind::CipherFailure));
    at += crypto::kGcmTagSize;
    util::store_be32(p + at, word);
    at += 4;
    if (mki != 0) {
      std::memcpy(p + at, params.mki->bytes().data(), mki);
      at += mki;
    }
  } else {
    if (encrypt && !srtcp_keystream(*keys, info.f8, word, p, ssrc, index, buffer.subspan(8, length - 8))) {
      return std::unexpected(error(SrtpErrorKind::CipherFailure));
    }
    // The word has to be in the buffer before the MAC is taken, as first(at) covers the packet and
    // this word. The MKI is added later and stays outside the MAC.
    util::store_be32(p + at, word);
    at += 4;
    const crypto::Sha1Digest digest = keys->auth_key->mac(buffer.first(at));
    if (mki != 0) {
      std::memcpy(p + at, params.mki->bytes().data(), mki);
      at += mki;
    }
    std::memcpy(p + at, digest.data(), info.srtcp_tag);
    at += info.srtcp_tag;
  }
  // The mask keeps the index out of the flag bit: 0x7fffffff is followed by 0. The limit of 2^31
  // packets is reached before an index would come round again.
  context.srtcp_index_ = (index + 1) & 0x7fffffffu;
  ++context.srtcp_count_;
  return at;
}

}  // namespace tavrin::srtp
