// Certificate fingerprints as a=fingerprint carries them (RFC 8122): the hash
// of a whole DER certificate, its text ("sha-256 AB:CD:..."), and the reader
// of that text. SHA-1 and SHA-256 are our own hashes; SHA-384 and SHA-512 come
// from libcrypto. Also the reader of the a=setup value (RFC 4145).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dtls/dtls_error.hpp"

namespace tavrin::dtls {

// Ordered from weakest to strongest.
enum class FingerprintAlgorithm : uint8_t { Sha1 = 0, Sha256 = 1, Sha384 = 2, Sha512 = 3 };

std::string_view fingerprint_algorithm_name(FingerprintAlgorithm algorithm);
size_t fingerprint_digest_size(FingerprintAlgorithm algorithm);

struct CertificateFingerprint {
  FingerprintAlgorithm algorithm = FingerprintAlgorithm::Sha256;
  std::vector<uint8_t> digest;

  // "sha-256 " and the digest bytes as upper-case hex pairs joined by colons;
  // the name alone for an empty digest.
  std::string fmt() const;
  friend bool operator==(const CertificateFingerprint&, const CertificateFingerprint&) = default;
};

CertificateFingerprint dtls_fingerprint(FingerprintAlgorithm algorithm, std::span<const uint8_t> der);
CertificateFingerprint fingerprint_sha256(std::span<const uint8_t> der);

// The value of an a=fingerprint attribute: IllegalValue for a malformed text,
// UnknownHash for a hash other than the four, BadLength for a digest of the
// wrong size.
std::expected<CertificateFingerprint, DtlsError> parse_fingerprint_attribute(std::string_view value);

enum class DtlsSetup : uint8_t { Active = 0, Passive = 1, Actpass = 2, Holdconn = 3 };

std::string_view dtls_setup_text(DtlsSetup setup);
// The a=setup value in any ASCII case; nothing for any other text.
std::optional<DtlsSetup> dtls_parse_setup(std::string_view value);

}  // namespace tavrin::dtls
