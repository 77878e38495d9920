// DtlsConfig: what one DTLS-SRTP association is built from (this end's
// certificate and key, the far end's a=fingerprint values, the SRTP
// protection profiles, the retransmission timing and the memory limits of
// handshake input), its validation, the role, and the session's failure
// kinds (DtlsErrorKind) with the alert each sends.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/ecdsa_p256.hpp"
#include "dtls/dtls_error.hpp"
#include "dtls/fingerprint.hpp"
#include "dtls/key_schedule.hpp"
#include "dtls/reassembler.hpp"
#include "util/time.hpp"

namespace tavrin::dtls {

enum class DtlsRole : uint8_t { Client = 0, Server = 1 };

// Why a session failed; each but AlertReceived and Timeout sends a fatal
// alert to the peer.
enum class DtlsErrorKind : uint8_t {
  BadCertificate = 0,
  UnsupportedCertificate = 1,
  CertificateRequired = 2,
  HandshakeFailure = 3,
  NoSrtpProfile = 4,
  NoCommonAlgorithm = 5,
  ProtocolVersion = 6,
  IllegalParameter = 7,
  UnsupportedExtension = 8,
  BadRenegotiationInfo = 9,
  SignatureRejected = 10,
  BadFinished = 11,
  UnexpectedMessage = 12,
  DecodeError = 13,
  AlertReceived = 14,
  Timeout = 15,
  InternalError = 16,
};

std::string_view dtls_error_kind_text(DtlsErrorKind kind);
// The alert description a failure of this kind sends; nothing for
// AlertReceived and Timeout.
std::optional<uint8_t> dtls_error_kind_alert(DtlsErrorKind kind);

// A failure with its detail: the alert received for AlertReceived, the
// DtlsError code of a lower step where one failed.
struct DtlsFailure {
  DtlsErrorKind kind = DtlsErrorKind::InternalError;
  uint8_t detail = 0;
  friend bool operator==(const DtlsFailure&, const DtlsFailure&) = default;
};

inline constexpr uint16_t kDefaultSrtpProfiles[] = {kSrtpAeadAes256Gcm, kSrtpAeadAes128Gcm, kSrtpAes128CmSha1_80,
                                                    kSrtpAes128CmSha1_32};
inline constexpr size_t kMinDatagram = 50;

struct DtlsConfig {
  // The defaults: the four SRTP profiles (AES-256-GCM first), 1 s first
  // retransmission doubling up to 60 s, 6 retransmissions, 1200-byte
  // datagrams, the default reassembly limits, a cookie exchange as server.
  DtlsConfig(DtlsRole role, crypto::P256PrivateKey private_key, std::vector<uint8_t> certificate,
             std::vector<CertificateFingerprint> remote_fingerprints);

  std::vector<uint8_t> certificate;  // DER
  std::vector<CertificateFingerprint> remote_fingerprints;
  std::vector<uint16_t> srtp_profiles;
  util::Duration initial_timeout = util::Duration::from_secs(1);
  util::Duration max_timeout = util::Duration::from_secs(60);
  uint32_t max_retransmissions = 6;
  crypto::P256PrivateKey private_key;
  size_t max_datagram = 1200;
  ReassemblyLimits limits;
  DtlsRole role = DtlsRole::Client;
  bool require_cookie = true;

  // The configuration unchanged when it keeps its rules, else the first rule
  // it breaks: IllegalValue for no fingerprint, a bad profile list, bad
  // timeouts or a certificate whose key is not the private key's;
  // DatagramTooSmall below 50 bytes; the certificate reader's refusal.
  static std::expected<DtlsConfig, DtlsError> validate(DtlsConfig config);
};

// How a refused configuration fails a session: IllegalParameter for a
// datagram size below the minimum, HandshakeFailure for any other refusal;
// the DtlsError code is the detail.
DtlsFailure config_refusal(DtlsError error);

}  // namespace tavrin::dtls
