// The parts of an X.509 certificate (RFC 5280) that caller-identity chain
// verification looks at: issuer and subject names as their DER bytes, the
// validity period, the TBSCertificate bytes, both signature algorithms, the
// signature value and the public key, and the extensions as OID, critical
// flag and value. A certificate is accepted only when libcrypto decodes all
// of it too. Views point into the caller's DER bytes, which must outlive the
// decoded certificate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "crypto/ecdsa_p256.hpp"
#include "ua/stir/verification_error.hpp"

namespace tavrin::stir {

// The longest certificate chain verification decodes.
inline constexpr size_t kCertificateMaxBytes = 16384;

struct CertificateExtension {
  std::span<const uint8_t> oid;    // OBJECT IDENTIFIER content
  bool critical = false;
  std::span<const uint8_t> value;  // the OCTET STRING's content
};

struct X509Certificate {
  std::span<const uint8_t> der;  // the whole certificate
  // The whole Name elements. DER makes byte equality the structural equality
  // of names: the same RDNs and attributes in the same order, each attribute
  // with the same type and the same tagged value.
  std::span<const uint8_t> issuer;
  std::span<const uint8_t> subject;
  uint64_t not_before = 0;  // Unix seconds
  uint64_t not_after = 0;
  std::span<const uint8_t> tbs;                  // the whole TBSCertificate element
  std::span<const uint8_t> tbs_algorithm;        // the whole AlgorithmIdentifier inside it
  std::span<const uint8_t> outer_algorithm;      // the whole signatureAlgorithm after it
  std::span<const uint8_t> signature_value;      // the BIT STRING content, unused-bits byte included
  std::vector<CertificateExtension> extensions;  // in order

  // The P-256 key of the certificate, or nothing for another kind of key.
  std::optional<crypto::P256PublicKey> p256_key() const;
};

// TooLarge over 16384 bytes; UnreadableCertificate for anything that is not
// exactly one well-formed certificate.
std::expected<X509Certificate, InfoFault> decode_x509_certificate(std::span<const uint8_t> der);

// Whether `issuer_key` signed `certificate`: both algorithms the same and
// ecdsa-with-SHA256 without parameters (else UnsupportedAlgorithm), a DER
// ECDSA-Sig-Value of two scalars in 1..n-1 with no unused bits (else
// BadSignature), and the signature verifying over the TBSCertificate.
std::expected<void, ChainFault> verify_certificate_signature(const X509Certificate& certificate,
                                                             const crypto::P256PublicKey& issuer_key);

}  // namespace tavrin::stir
