// A libsrtp2 session for one direction of one suite, set up from the same
// master key, salt and MKI as ours, as the peer of the interoperation tests
// and the benchmark. libsrtp2 is a library: nothing runs outside this process.
#pragma once

#include <srtp2/srtp.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/sdp/crypto.hpp"
#include "rtp/srtp/srtp_params.hpp"

namespace tavrin::srtp::peer {

inline void init_libsrtp() {
  static const bool ready = [] { return srtp_init() == srtp_err_status_ok; }();
  if (!ready) throw std::runtime_error("srtp_init failed");
}

// The libsrtp2 policy setter of a suite; none for f8, which libsrtp2 lacks.
inline bool set_policy(sdp::CryptoSuite suite, srtp_crypto_policy_t* policy) {
  switch (suite) {
    case sdp::CryptoSuite::AesCm128HmacSha1_80: srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(policy); return true;
    case sdp::CryptoSuite::AesCm128HmacSha1_32: srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(policy); return true;
    case sdp::CryptoSuite::Aes256CmHmacSha1_80: srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(policy); return true;
    case sdp::CryptoSuite::Aes256CmHmacSha1_32: srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32(policy); return true;
    case sdp::CryptoSuite::AeadAes128Gcm: srtp_crypto_policy_set_aes_gcm_128_16_auth(policy); return true;
    case sdp::CryptoSuite::AeadAes256Gcm: srtp_crypto_policy_set_aes_gcm_256_16_auth(policy); return true;
    default: return false;
  }
}

class LibSrtp {
 public:
  LibSrtp(const SrtpParams& params, const SrtpMasterKey& master, bool inbound) : inbound_(inbound) {
    init_libsrtp();
    srtp_policy_t policy = policy_of(params, master);
    if (srtp_create(&session_, &policy) != srtp_err_status_ok) throw std::runtime_error("srtp_create failed");
  }
  // New keys (and MKI) for the whole session; libsrtp2 keeps each stream's
  // rollover counter and replay window, as a re-keyed SRTP context must.
  void rekey(const SrtpParams& params, const SrtpMasterKey& master) {
    srtp_policy_t policy = policy_of(params, master);
    if (srtp_update(session_, &policy) != srtp_err_status_ok) throw std::runtime_error("srtp_update failed");
  }
  ~LibSrtp() { srtp_dealloc(session_); }
  LibSrtp(const LibSrtp&) = delete;
  LibSrtp& operator=(const LibSrtp&) = delete;

  // The buffer must have room for libsrtp2's largest trailer.
  srtp_err_status_t protect(std::vector<uint8_t>& buffer, size_t& length) {
    int len = static_cast<int>(length);
    const auto status = mki_.empty() ? srtp_protect(session_, buffer.data(), &len)
                                     : srtp_protect_mki(session_, buffer.data(), &len, 1, 0);
    length = static_cast<size_t>(len);
    return status;
  }
  srtp_err_status_t unprotect(std::vector<uint8_t>& buffer, size_t& length) {
    int len = static_cast<int>(length);
    const auto status = mki_.empty() ? srtp_unprotect(session_, buffer.data(), &len)
                                     : srtp_unprotect_mki(session_, buffer.data(), &len, 1);
    length = static_cast<size_t>(len);
    return status;
  }
  srtp_err_status_t protect_rtcp(std::vector<uint8_t>& buffer, size_t& length) {
    int len = static_cast<int>(length);
    const auto status = mki_.empty() ? srtp_protect_rtcp(session_, buffer.data(), &len)
                                     : srtp_protect_rtcp_mki(session_, buffer.data(), &len, 1, 0);
    length = static_cast<size_t>(len);
    return status;
  }
  srtp_err_status_t unprotect_rtcp(std::vector<uint8_t>& buffer, size_t& length) {
    int len = static_cast<int>(length);
    const auto status = mki_.empty() ? srtp_unprotect_rtcp(session_, buffer.data(), &len)
                                     : srtp_unprotect_rtcp_mki(session_, buffer.data(), &len, 1);
    length = static_cast<size_t>(len);
    return status;
  }

 private:
  srtp_policy_t policy_of(const SrtpParams& params, const SrtpMasterKey& master) {
    key_.assign(master.key().begin(), master.key().end());
    key_.insert(key_.end(), master.salt().begin(), master.salt().end());
    srtp_policy_t policy{};
    // SRTCP under the _32 suites carries the 10-byte tag of the _80 suites.
    const sdp::CryptoSuite rtcp_suite = params.suite == sdp::CryptoSuite::AesCm128HmacSha1_32
                                            ? sdp::CryptoSuite::AesCm128HmacSha1_80
                                        : params.suite == sdp::CryptoSuite::Aes256CmHmacSha1_32
                                            ? sdp::CryptoSuite::Aes256CmHmacSha1_80
                                            : params.suite;
    if (!set_policy(params.suite, &policy.rtp) || !set_policy(rtcp_suite, &policy.rtcp)) {
      throw std::runtime_error("suite unknown to libsrtp2");
    }
    if (!params.encrypt_rtcp) policy.rtcp.sec_serv = sec_serv_auth;
    policy.ssrc.type = inbound_ ? ssrc_any_inbound : ssrc_any_outbound;
    policy.window_size = 128;
    mki_.clear();
    if (params.mki) {
      mki_.assign(params.mki->bytes().begin(), params.mki->bytes().end());
      master_key_ = srtp_master_key_t{key_.data(), mki_.data(), static_cast<unsigned>(mki_.size())};
      keys_[0] = &master_key_;
      policy.keys = keys_;
      policy.num_master_keys = 1;
    } else {
      policy.key = key_.data();
    }
    return policy;
  }

  bool inbound_;
  srtp_t session_ = nullptr;
  std::vector<uint8_t> key_;
  std::vector<uint8_t> mki_;
  srtp_master_key_t master_key_{};
  srtp_master_key_t* keys_[1] = {};
};

}  // namespace tavrin::srtp::peer
