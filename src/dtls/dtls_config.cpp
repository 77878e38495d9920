// DtlsConfig defaults and validation, and the texts and alerts of the
// session's failure kinds.
#include "dtls/dtls_config.hpp"

#include <algorithm>

#include "dtls/der_reader.hpp"
#include "dtls/peer_certificate.hpp"

namespace tavrin::dtls {

DtlsConfig::DtlsConfig(DtlsRole role, crypto::P256PrivateKey private_key, std::vector<uint8_t> certificate,
                       std::vector<CertificateFingerprint> remote_fingerprints)
    : certificate(std::move(certificate)),
      remote_fingerprints(std::move(remote_fingerprints)),
      srtp_profiles(std::begin(kDefaultSrtpProfiles), std::end(kDefaultSrtpProfiles)),
      private_key(std::move(private_key)),
      role(role) {}

std::expected<DtlsConfig, DtlsError> DtlsConfig::validate(DtlsConfig config) {
  if (config.remote_fingerprints.empty()) return std::unexpected(DtlsError::IllegalValue);
  if (config.srtp_profiles.empty()) return std::unexpected(DtlsError::IllegalValue);
  for (size_t i = 0; i < config.srtp_profiles.size(); ++i) {
    const uint16_t profile = config.srtp_profiles[i];
    if (std::ranges::find(kDefaultSrtpProfiles, profile) == std::end(kDefaultSrtpProfiles) ||
        std::find(config.srtp_profiles.begin(), config.srtp_profiles.begin() + static_cast<ptrdiff_t>(i),
                  profile) != config.srtp_profiles.begin() + static_cast<ptrdiff_t>(i)) {
      return std::unexpected(DtlsError::IllegalValue);
    }
  }
  if (config.initial_timeout.is_zero() || config.max_timeout < config.initial_timeout)
    return std::unexpected(DtlsError::IllegalValue);
  if (config.max_datagram < kMinDatagram) return std::unexpected(DtlsError::DatagramTooSmall);
  const auto info = dtls_certificate_spki(config.certificate);
  if (!info) return std::unexpected(info.error());
  const auto key = ec_public_key_from_spki(*info);
  if (!key) return std::unexpected(key.error());
  if (!public_keys_equal(key->point(), config.private_key.public_point()))
    return std::unexpected(DtlsError::IllegalValue);
  return config;
}

DtlsFailure config_refusal(DtlsError error) {
  return {error == DtlsError::DatagramTooSmall ? DtlsErrorKind::IllegalParameter : DtlsErrorKind::HandshakeFailure,
          dtls_error_code(error)};
}

std::string_view dtls_error_kind_text(DtlsErrorKind kind) {
  switch (kind) {
    case DtlsErrorKind::BadCertificate:
      return "the peer's certificate matches none of its fingerprints";
    case DtlsErrorKind::UnsupportedCertificate:
      return "the peer's certificate key cannot be used";
    case DtlsErrorKind::CertificateRequired:
      return "the peer withheld its certificate";
    case DtlsErrorKind::HandshakeFailure:
      return "the handshake failed";
    case DtlsErrorKind::NoSrtpProfile:
      return "no SRTP protection profile is shared";
    case DtlsErrorKind::NoCommonAlgorithm:
      return "no common cipher suite, group or signature algorithm";
    case DtlsErrorKind::ProtocolVersion:
      return "the peer does not speak DTLS 1.2";
    case DtlsErrorKind::IllegalParameter:
      return "a handshake field holds a value that is not allowed";
    case DtlsErrorKind::UnsupportedExtension:
      return "the peer sent an extension that was not offered";
    case DtlsErrorKind::BadRenegotiationInfo:
      return "the peer sent renegotiation data in the initial handshake";
    case DtlsErrorKind::SignatureRejected:
      return "a handshake signature does not verify";
    case DtlsErrorKind::BadFinished:
      return "the peer's Finished does not verify";
    case DtlsErrorKind::UnexpectedMessage:
      return "the peer sent an unexpected handshake message";
    case DtlsErrorKind::DecodeError:
      return "a handshake message does not parse";
    case DtlsErrorKind::AlertReceived:
      return "the peer sent an alert";
    case DtlsErrorKind::Timeout:
      return "the peer did not answer";
    case DtlsErrorKind::InternalError:
      return "a local step of the handshake failed";
  }
  return "unknown DTLS failure";
}

std::optional<uint8_t> dtls_error_kind_alert(DtlsErrorKind kind) {
  switch (kind) {
    case DtlsErrorKind::BadCertificate:
      return 42;
    case DtlsErrorKind::UnsupportedCertificate:
      return 43;
    case DtlsErrorKind::CertificateRequired:
    case DtlsErrorKind::HandshakeFailure:
    case DtlsErrorKind::NoSrtpProfile:
    case DtlsErrorKind::NoCommonAlgorithm:
    case DtlsErrorKind::BadRenegotiationInfo:
      return 40;
    case DtlsErrorKind::ProtocolVersion:
      return 70;
    case DtlsErrorKind::IllegalParameter:
      return 47;
    case DtlsErrorKind::UnsupportedExtension:
      return 110;
    case DtlsErrorKind::SignatureRejected:
    case DtlsErrorKind::BadFinished:
      return 51;
    case DtlsErrorKind::UnexpectedMessage:
      return 10;
    case DtlsErrorKind::DecodeError:
      return 50;
    case DtlsErrorKind::AlertReceived:
    case DtlsErrorKind::Timeout:
      return std::nullopt;
    case DtlsErrorKind::InternalError:
      return 80;
  }
  return 80;
}

}  // namespace tavrin::dtls
