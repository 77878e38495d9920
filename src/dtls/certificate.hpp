// The library's own DTLS-SRTP identity: a P-256 key drawn from the stack's
// media generator and a self-signed X.509 v3 certificate for it (common name
// "Tavrin DTLS-SRTP", valid 30 days either side of now, no extensions, signed
// with the deterministic ECDSA signer), with the certificate's sha-256
// fingerprint text as a=fingerprint carries it. The same generator state and
// time always give the same certificate.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ecdsa_p256.hpp"
#include "dtls/dtls_error.hpp"

namespace tavrin::endpoint {
class SeededRng;
}

namespace tavrin::dtls {

inline constexpr std::string_view kDtlsCommonName = "Tavrin DTLS-SRTP";
inline constexpr uint64_t kCertificateHalfValidity = 2592000;  // 30 days
inline constexpr unsigned kKeyDrawAttempts = 32;

struct DtlsIdentity {
  std::vector<uint8_t> certificate;  // DER
  std::string fingerprint;           // "sha-256 AB:...", 103 characters
  crypto::P256PrivateKey key;        // its scalar in a secret buffer
  int64_t not_after = 0;             // seconds since 1970
};

// Draws the key (one 32-byte block per candidate scalar, at most 32
// candidates: IllegalValue when none is usable) and the 16-byte serial (the
// first half of the next block) from `media`, and writes and signs the
// certificate for the Unix second `now`.
std::expected<DtlsIdentity, DtlsError> make_dtls_identity(endpoint::SeededRng& media, uint64_t now);

}  // namespace tavrin::dtls
