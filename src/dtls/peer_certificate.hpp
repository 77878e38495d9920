// What the handshake checks of the far end's certificate and signatures: the
// certificate's digest against the a=fingerprint values of the session
// description (RFC 8122 matching: only the strongest hash given counts), the
// public key read out of it (P-256, or RSA of 2048 to 8192 bits), and the
// verification of ServerKeyExchange and CertificateVerify signatures (ECDSA
// or RSA PKCS#1 v1.5, both with SHA-256). No chain, name or date is checked:
// the fingerprint is the whole verdict.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>

#include "crypto/ecdsa_p256.hpp"
#include "crypto/rsa_verify.hpp"
#include "dtls/der_reader.hpp"
#include "dtls/dtls_error.hpp"
#include "dtls/fingerprint.hpp"

namespace tavrin::dtls {

inline constexpr size_t kMinRsaBits = 2048;
inline constexpr size_t kMaxRsaBits = 8192;

using PeerPublicKey = std::variant<crypto::P256PublicKey, crypto::RsaPublicKey>;

// The key of an rsaEncryption SubjectPublicKeyInfo: IllegalValue for another
// algorithm, parameters other than NULL or an INTEGER that is negative or not
// minimal; BadLength for an empty INTEGER; TrailingBytes after a structure;
// BadKey for a modulus outside 2048 to 8192 bits or a pair the verifier refuses.
std::expected<crypto::RsaPublicKey, DtlsError> rsa_public_key_from_spki(const CertificateKeyInfo& info);
// BadKey for a modulus outside 2048 to 8192 bits or a pair the verifier refuses.
std::expected<crypto::RsaPublicKey, DtlsError> rsa_public_key_from_parts(std::span<const uint8_t> modulus,
                                                                         std::span<const uint8_t> exponent);

enum class PeerCertificateError : uint8_t { FingerprintMismatch, UnreadableKey, NoCertificate };

// The key of the peer's first certificate when its digest matches one of the
// fingerprints of the strongest algorithm among `fingerprints`.
std::expected<PeerPublicKey, PeerCertificateError> check_peer_certificate(
    std::span<const CertificateFingerprint> fingerprints, std::optional<std::span<const uint8_t>> certificate);

// Checks a handshake signature over SHA-256(signed_bytes): IllegalValue when
// the hash is not SHA-256 or the signature algorithm does not fit the key,
// BadSignature when it does not verify.
std::expected<void, DtlsError> verify_handshake_signature(const PeerPublicKey& key, uint8_t hash_algorithm,
                                                          uint8_t signature_algorithm,
                                                          std::span<const uint8_t> signed_bytes,
                                                          std::span<const uint8_t> signature);
// The same over a digest computed by the caller (CertificateVerify signs the
// transcript hash).
std::expected<void, DtlsError> verify_handshake_signature_prehashed(const PeerPublicKey& key,
                                                                    uint8_t hash_algorithm,
                                                                    uint8_t signature_algorithm,
                                                                    const crypto::Sha256Digest& digest,
                                                                    std::span<const uint8_t> signature);

// Whether two P-256 points are equal in both coordinates.
bool public_keys_equal(const crypto::P256Point& a, const crypto::P256Point& b);

}  // namespace tavrin::dtls
