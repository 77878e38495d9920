// From exported DTLS-SRTP keying material to SRTP keys and an SrtpSession.
#include "dtls/srtp_keying.hpp"

namespace tavrin::dtls {

// Turns the outcome of a DTLS handshake into an SRTP session: the profile number picks a suite,
// the handshake role decides which end's key and salt protect outgoing packets, and both feed the
// session's two directions. A profile without a suite stops the path before any master key is
// built.
std::optional<sdp::CryptoSuite> srtp_suite_of_profile(uint16_t profile) {
  switch (profile) {
    case kSrtpAes128CmSha1_80:
      return sdp::CryptoSuite::AesCm128HmacSha1_80;
    case kSrtpAes128CmSha1_32:
      return sdp::CryptoSuite::AesCm128HmacSha1_32;
    case kSrtpAeadAes128Gcm:
      return sdp::CryptoSuite::AeadAes128Gcm;
    case kSrtpAeadAes256Gcm:
      return sdp::CryptoSuite::AeadAes256Gcm;
    default:
      return std::nullopt;
  }
}

std::optional<DtlsSrtpKeys> dtls_srtp_keys(const DtlsConnected& connected) {
  const auto suite = srtp_suite_of_profile(connected.keys.profile);
  if (!suite) return std::nullopt;
  const auto& keys = connected.keys;
  srtp::SrtpMasterKey client(keys.client_master_key.view(), keys.client_master_salt.view());
  srtp::SrtpMasterKey server(keys.server_master_key.view(), keys.server_master_salt.view());
  if (connected.role == DtlsRole::Client) return DtlsSrtpKeys{*suite, std::move(client), std::move(server)};
  // The result is filled in the order suite, send, receive, so the server sends with its own parts
  // and receives with the client's.
  return DtlsSrtpKeys{*suite, std::move(server), std::move(client)};
}

srtp::SrtpSession make_srtp_session(const DtlsSrtpKeys& keys) {
  srtp::SrtpParams params;
  params.suite = keys.suite;
  srtp::SrtpParams receive_params;
  receive_params.suite = keys.suite;
  // Cloning leaves the caller's keys in place, which the const parameter requires.
  return srtp::SrtpSession(std::move(params), keys.send.clone(), std::move(receive_params), keys.receive.clone());
}

}  // namespace tavrin::dtls
