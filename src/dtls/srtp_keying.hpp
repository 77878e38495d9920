// The SRTP keys a finished DTLS-SRTP handshake gives one end (RFC 5764
// section 4.2): the suite of the agreed protection profile, the key and salt
// this end protects with (the client's parts when it is the client, else the
// server's) and the ones it unprotects with, and the SrtpSession built from
// them.
#pragma once

#include <cstdint>
#include <optional>

#include "core/sdp/crypto.hpp"
#include "dtls/dtls_session.hpp"
#include "rtp/srtp/srtp_session.hpp"

namespace tavrin::dtls {

// The suite of a protection profile: 0x0001 AES_CM_128_HMAC_SHA1_80, 0x0002
// AES_CM_128_HMAC_SHA1_32, 0x0007 AEAD_AES_128_GCM, 0x0008 AEAD_AES_256_GCM;
// nothing for any other.
std::optional<sdp::CryptoSuite> srtp_suite_of_profile(uint16_t profile);

struct DtlsSrtpKeys {
  sdp::CryptoSuite suite{};
  srtp::SrtpMasterKey send;
  srtp::SrtpMasterKey receive;
};

// Nothing when the agreed profile has no suite.
std::optional<DtlsSrtpKeys> dtls_srtp_keys(const DtlsConnected& connected);

srtp::SrtpSession make_srtp_session(const DtlsSrtpKeys& keys);

}  // namespace tavrin::dtls
