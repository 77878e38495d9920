// What one SRTP direction is built from: the suite table (lengths of keys,
// salts and tags per suite), the master key and salt (SrtpMasterKey), the
// master key identifier (SrtpMki) and the parameters (SrtpParams) fixed when
// a context is built. Master keys live in secret buffers, wiped on release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "util/secret.hpp"

namespace tavrin::sdp {
enum class CryptoSuite : uint8_t;
}

namespace tavrin::srtp {

using sdp::CryptoSuite;
__extension__ typedef unsigned __int128 Uint128;

// The lengths a suite works with, in bytes.
struct SuiteInfo {
  size_t master_key = 0;   // = the session encryption key
  size_t salt = 0;         // master salt = session salt
  size_t srtp_tag = 0;     // 10 or 4 for the HMAC suites, 16 for AEAD
  size_t srtcp_tag = 0;    // 10 for the HMAC suites, 16 for AEAD
  bool aead = false;
  bool f8 = false;
};
// The table row of a suite; a value outside 0 to 6 reads as an unusable
// suite with zero lengths.
SuiteInfo suite_info(CryptoSuite suite);
inline constexpr size_t kAuthKeySize = 20;

// The longest SRTP or SRTCP packet a context protects or opens, trailer
// included: far above any path MTU a media packet is cut for. A longer one is
// refused (BadLength) before anything is decrypted.
inline constexpr size_t kMaxSrtpPacketBytes = 8192;

class SrtpMasterKey {
 public:
  SrtpMasterKey() = default;
  SrtpMasterKey(std::span<const uint8_t> key, std::span<const uint8_t> salt) : key_(key), salt_(salt) {}
  SrtpMasterKey clone() const { return SrtpMasterKey(key_.view(), salt_.view()); }

  std::span<const uint8_t> key() const { return key_.view(); }
  std::span<const uint8_t> salt() const { return salt_.view(); }
  // Equal lengths and bytes of both key and salt; the bytes are compared
  // without stopping at the first difference.
  bool same_as(const SrtpMasterKey& other) const;

 private:
  util::SecretBuffer key_;
  util::SecretBuffer salt_;
};

class SrtpMki {
 public:
  // None when the length is outside 1 to 16 or the value does not fit in it.
  static std::optional<SrtpMki> create(Uint128 value, size_t length);

  Uint128 value() const { return value_; }
  size_t length() const { return length_; }
  // The value in `length` big-endian bytes.
  std::span<const uint8_t> bytes() const { return {bytes_, length_}; }
  friend bool operator==(const SrtpMki& a, const SrtpMki& b) { return a.value_ == b.value_ && a.length_ == b.length_; }

 private:
  Uint128 value_ = 0;
  size_t length_ = 0;
  uint8_t bytes_[16] = {};
};

struct SrtpParams {
  std::optional<SrtpMki> mki;
  std::optional<uint64_t> lifetime;            // packets
  std::optional<uint8_t> key_derivation_rate;  // the exponent e of a rate of 2^e packets
  bool encrypt_rtp = true;
  bool encrypt_rtcp = true;
  bool authenticate_rtp = true;
  CryptoSuite suite{};

  size_t mki_length() const { return mki ? mki->length() : 0; }
};

}  // namespace tavrin::srtp
