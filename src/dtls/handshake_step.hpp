// Small helpers of the two roles' handshake steps: how a step names its
// failure, and how a refused peer certificate maps to the session's kinds.
#pragma once

#include <algorithm>
#include <expected>
#include <vector>

#include "dtls/dtls_config.hpp"
#include "dtls/peer_certificate.hpp"

namespace tavrin::dtls {

inline std::unexpected<DtlsFailure> refuse(DtlsErrorKind kind, uint8_t detail = 0) {
  return std::unexpected(DtlsFailure{kind, detail});
}
// A local step failed.
inline std::unexpected<DtlsFailure> internal_failure(DtlsError error) {
  return refuse(DtlsErrorKind::InternalError, dtls_error_code(error));
}

template <typename T>
bool list_contains(const std::vector<T>& values, T value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// An empty certificate list: CertificateRequired; no fingerprint matching:
// BadCertificate; a key that cannot be read: UnsupportedCertificate.
inline DtlsErrorKind peer_certificate_refusal(PeerCertificateError error) {
  switch (error) {
    case PeerCertificateError::NoCertificate:
      return DtlsErrorKind::CertificateRequired;
    case PeerCertificateError::FingerprintMismatch:
      return DtlsErrorKind::BadCertificate;
    case PeerCertificateError::UnreadableKey:
      break;
  }
  return DtlsErrorKind::UnsupportedCertificate;
}

}  // namespace tavrin::dtls
