// The suite table, master-key comparison and MKI construction.
#include "rtp/srtp/srtp_params.hpp"

#include "core/sdp/crypto.hpp"

namespace tavrin::srtp {

SuiteInfo suite_info(CryptoSuite suite) {
  switch (suite) {
    case CryptoSuite::AesCm128HmacSha1_80: return {16, 14, 10, 10, false, false};
    case CryptoSuite::AesCm128HmacSha1_32: return {16, 14, 4, 10, false, false};
    case CryptoSuite::F8_128HmacSha1_80: return {16, 14, 10, 10, false, true};
    case CryptoSuite::Aes256CmHmacSha1_80: return {32, 14, 10, 10, false, false};
    case CryptoSuite::Aes256CmHmacSha1_32: return {32, 14, 4, 10, false, false};
    case CryptoSuite::AeadAes128Gcm: return {16, 12, 16, 16, true, false};
    case CryptoSuite::AeadAes256Gcm: return {32, 12, 16, 16, true, false};
  }
  return {};
}

bool SrtpMasterKey::same_as(const SrtpMasterKey& other) const {
  // Both comparisons always run, so the time does not say which one differed.
  const bool key_equal = util::constant_time_equal(key(), other.key());
  const bool salt_equal = util::constant_time_equal(salt(), other.salt());
  return key_equal & salt_equal;
}

std::optional<SrtpMki> SrtpMki::create(Uint128 value, size_t length) {
  if (length < 1 || length > 16) return std::nullopt;
  if (length < 16 && (value >> (8 * length)) != 0) return std::nullopt;
  SrtpMki mki;
  mki.value_ = value;
  mki.length_ = length;
  for (size_t i = 0; i < length; ++i) mki.bytes_[length - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
  return mki;
}

}  // namespace tavrin::srtp
