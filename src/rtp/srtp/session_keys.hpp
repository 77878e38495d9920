// The keys of one SRTP or SRTCP transform of one direction, prepared once:
// the cipher (an AES counter-mode context, the two AES schedules of f8, or an
// AES-GCM instance), the HMAC-SHA1 key as prepared inner and outer states, and
// the session salt. Also the key derivation function that makes them from a
// master key, the two keystream generators and HMAC-SHA1 over a list of parts.
// Every key, schedule and salt here is wiped when released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/aes.hpp"
#include "crypto/aes_gcm.hpp"
#include "crypto/hmac.hpp"
#include "rtp/srtp/srtp_params.hpp"

namespace tavrin::srtp {

// The key derivation labels.
inline constexpr uint8_t kLabelSrtpEncryption = 0;
inline constexpr uint8_t kLabelSrtpAuthentication = 1;
inline constexpr uint8_t kLabelSrtpSalt = 2;
inline constexpr uint8_t kLabelSrtcpEncryption = 3;
inline constexpr uint8_t kLabelSrtcpAuthentication = 4;
inline constexpr uint8_t kLabelSrtcpSalt = 5;

// Longest data the counter-mode keystream covers: 2^16 blocks.
inline constexpr size_t kCounterModeLimit = size_t{1} << 20;

class SrtpCipher {
 public:
  enum class Mode : uint8_t { CounterMode, F8, Aead };

  static std::optional<SrtpCipher> counter_mode(std::span<const uint8_t> key);
  // f8 masks the key with the salt's first up to 16 bytes followed by 0x55s.
  static std::optional<SrtpCipher> f8(std::span<const uint8_t> key, std::span<const uint8_t> salt);
  static std::optional<SrtpCipher> aead(std::span<const uint8_t> key);

  Mode mode() const { return mode_; }
  crypto::AesGcm& gcm() { return gcm_; }

 private:
  friend bool aes_cm_xor(SrtpCipher&, std::span<const uint8_t, 16>, std::span<uint8_t>);
  friend bool f8_xor(SrtpCipher&, std::span<const uint8_t, 16>, std::span<uint8_t>);
  Mode mode_ = Mode::CounterMode;
  crypto::AesCtr ctr_;
  crypto::AesEcb session_;  // f8: the session key's schedule
  crypto::AesEcb masked_;   // f8: the masked key's schedule
  crypto::AesGcm gcm_;
};

// XORs the counter-mode keystream from `iv` into data; block i uses the IV
// with i added to its last two bytes modulo 2^16. False, with data unchanged,
// beyond kCounterModeLimit bytes or for a cipher of another mode.
bool aes_cm_xor(SrtpCipher& cipher, std::span<const uint8_t, 16> iv, std::span<uint8_t> data);
// XORs the f8 keystream from `iv` into data; false beyond 2^32 blocks or for
// a cipher of another mode.
bool f8_xor(SrtpCipher& cipher, std::span<const uint8_t, 16> iv, std::span<uint8_t> data);

// A session salt of up to 14 bytes, wiped when released.
class SessionSalt {
 public:
  SessionSalt() = default;
  explicit SessionSalt(std::span<const uint8_t> salt);
  ~SessionSalt() { util::wipe(bytes_.data(), bytes_.size()); }
  SessionSalt(const SessionSalt&) = default;
  SessionSalt& operator=(const SessionSalt&) = default;

  std::span<const uint8_t> view() const { return {bytes_.data(), size_}; }
  // The salt followed by zeros up to 16 bytes.
  const std::array<uint8_t, 16>& padded() const { return bytes_; }
  size_t size() const { return size_; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }

 private:
  std::array<uint8_t, 16> bytes_{};
  size_t size_ = 0;
};

struct SrtpSessionKeys {
  SrtpCipher cipher;
  std::optional<crypto::HmacSha1Key> auth_key;  // HMAC suites only
  SessionSalt salt;

  // Keys given directly rather than derived: the encryption key, the salt
  // and, for the HMAC suites, the 20-byte authentication key. None when a
  // length does not suit the suite.
  static std::optional<SrtpSessionKeys> from_parts(CryptoSuite suite, std::span<const uint8_t> encryption_key,
                                                   std::span<const uint8_t> salt,
                                                   std::span<const uint8_t> auth_key);
};

// The AES counter-mode PRF: fills out with key material for a label and r.
// AES-256 for a 32-byte master key, AES-128 otherwise. False when libcrypto
// refuses the key.
bool srtp_kdf(const SrtpMasterKey& master, uint8_t label, uint64_t r, std::span<uint8_t> out);

// Derives and prepares one transform's keys (labels 0, 1, 2 for SRTP and 3,
// 4, 5 for SRTCP). None when the master key or salt length does not suit the
// suite.
std::optional<SrtpSessionKeys> srtp_derive_session_keys(const SrtpMasterKey& master, CryptoSuite suite,
                                                        uint8_t encryption_label, uint8_t authentication_label,
                                                        uint8_t salt_label, uint64_t r);

// HMAC-SHA1 of the concatenated parts under a key, truncated to out's size (1
// to 20 bytes).
void hmac_sha1(std::span<const uint8_t> key, std::span<const std::span<const uint8_t>> parts,
               std::span<uint8_t> out);

}  // namespace tavrin::srtp
