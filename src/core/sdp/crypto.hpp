// SDES (RFC 4568): a=crypto values read into their text fields
// (CryptoAttribute), decoded and checked against their suite into key
// material (CryptoKeys), and written back. Key material lives only in
// SecretBuffers, wiped when released, also when decoding fails halfway.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sdp/model.hpp"
#include "util/secret.hpp"

namespace tavrin::sdp {

__extension__ typedef unsigned __int128 Uint128;

// The seven SRTP suites, in this order.
enum class CryptoSuite : uint8_t {
  AesCm128HmacSha1_80 = 0,
  AesCm128HmacSha1_32 = 1,
  F8_128HmacSha1_80 = 2,
  Aes256CmHmacSha1_80 = 3,
  Aes256CmHmacSha1_32 = 4,
  AeadAes128Gcm = 5,
  AeadAes256Gcm = 6,
};

// The suite with this name, letter case ignored, or none.
std::optional<CryptoSuite> crypto_suite_from_name(std::string_view name);
// "AES_CM_128_HMAC_SHA1_80" and so on.
std::string_view crypto_suite_name(CryptoSuite suite);
// 16 or 32.
size_t master_key_length(CryptoSuite suite);
// 14, or 12 for the two AEAD suites.
size_t master_salt_length(CryptoSuite suite);

// A master key followed by its master salt; key_len is the split point.
struct KeySalt {
  util::SecretBuffer bytes;
  size_t key_len = 0;

  std::span<const uint8_t> key() const { return bytes.view().subspan(0, key_len); }
  std::span<const uint8_t> salt() const { return bytes.view().subspan(key_len); }
  KeySalt clone() const { return KeySalt{bytes.clone(), key_len}; }
  // Equal key_len, equal length and equal bytes; once the lengths match, the
  // time taken does not depend on where the bytes differ.
  bool ct_eq(const KeySalt& other) const;
};

struct SdesMki {
  Uint128 value = 0;
  uint8_t length = 0;  // bytes, 1 to 128
  friend bool operator==(const SdesMki&, const SdesMki&) = default;
};

// One key parameter.
struct SdesKey {
  std::optional<SdesMki> mki;
  std::optional<uint64_t> lifetime;  // packets
  KeySalt key;

  SdesKey clone() const { return SdesKey{mki, lifetime, key.clone()}; }
};

// The session parameters of RFC 4568 section 6.3 this library knows.
struct SdesSessionParams {
  std::optional<uint32_t> wsh;
  std::optional<uint8_t> kdr;  // 0 to 24
  bool unencrypted_srtp = false;
  bool unencrypted_srtcp = false;
  bool unauthenticated_srtp = false;
  friend bool operator==(const SdesSessionParams&, const SdesSessionParams&) = default;
};

// A decoded a=crypto value.
struct CryptoKeys {
  std::vector<SdesKey> keys;  // one or more, in order
  SdesSessionParams session_params;
  uint32_t tag = 0;
  CryptoSuite suite = CryptoSuite::AesCm128HmacSha1_80;

  CryptoKeys() = default;
  // One key without MKI or lifetime, and no session parameters.
  CryptoKeys(uint32_t tag_number, CryptoSuite crypto_suite, KeySalt key);
  CryptoKeys(CryptoKeys&&) noexcept = default;
  CryptoKeys& operator=(CryptoKeys&&) noexcept = default;
  CryptoKeys clone() const;
};

// An a=crypto value as its text fields. The key parameters hold key material
// in base64 and are kept in a SecretBuffer.
struct CryptoAttribute {
  uint32_t tag = 0;
  std::string suite;  // as written, not yet matched against the suite names
  util::SecretBuffer key_params;  // one or more key parameters joined by ';'
  std::vector<std::string> session_params;

  CryptoAttribute() = default;
  CryptoAttribute(CryptoAttribute&&) noexcept = default;
  CryptoAttribute& operator=(CryptoAttribute&&) noexcept = default;
  CryptoAttribute clone() const;
  std::string_view key_params_text() const { return key_params.text(); }

  // The value split at ASCII white space: tag, suite, key parameters, then
  // session parameters. None when it has fewer than three fields or the tag
  // is no plain decimal of 32 bits.
  static std::optional<CryptoAttribute> parse(std::string_view value);
  // The written form of keys: the suite's name, each key parameter, the
  // session parameters this library writes.
  static CryptoAttribute write(const CryptoKeys& keys);

  // "tag suite key-params[ session-param]..." (holds the key text, so wiped)
  util::WipedString to_text() const;
  // An attribute named "crypto" with to_text() as its value.
  SdpAttribute to_attribute() const;
  // The keys, checked against the suite; none for anything unusable.
  std::optional<CryptoKeys> decode_keys() const;

  friend bool operator==(const CryptoAttribute& a, const CryptoAttribute& b);
};

// "inline:<base64 key||salt>[|lifetime][|mki:length]", appended to out.
void write_crypto_key_params(const SdesKey& key, util::SecretBuffer& out);
// One "inline:" key parameter for the suite; none when it is unusable.
std::optional<SdesKey> parse_crypto_key_param(std::string_view text, CryptoSuite suite);
// None when any parameter is malformed or unknown; parameters that begin
// with '-' are passed over.
std::optional<SdesSessionParams> parse_crypto_session_params(std::span<const std::string> params);
// KDR=, UNENCRYPTED_SRTP, UNENCRYPTED_SRTCP, UNAUTHENTICATED_SRTP, WSH=, in
// that order, each only when present.
std::vector<std::string> write_crypto_session_params(const SdesSessionParams& params);

// Walks a list of attributes and yields the keys of every attribute named
// exactly "crypto" whose value parses and decodes; others are passed over.
class CryptoAttributeIter {
 public:
  explicit CryptoAttributeIter(std::span<const SdpAttribute> attributes) : rest_(attributes) {}
  std::optional<CryptoKeys> next();

 private:
  std::span<const SdpAttribute> rest_;
};

// The decimal text of a 128-bit number.
std::string decimal_u128(Uint128 value);

}  // namespace tavrin::sdp
