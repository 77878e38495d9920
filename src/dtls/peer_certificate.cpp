// Peer certificate matching, RSA key reading and handshake signature checks.
#include "dtls/peer_certificate.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "dtls/der_writer.hpp"
#include "dtls/handshake_messages.hpp"
#include "util/secret.hpp"

namespace tavrin::dtls {
namespace {

constexpr std::array<uint8_t, 9> kRsaEncryption = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

std::unexpected<DtlsError> fail(DtlsError error) { return std::unexpected(error); }

bool is_rsa_algorithm(std::span<const uint8_t> oid) { return std::ranges::equal(oid, kRsaEncryption); }

// A positive, minimal INTEGER's magnitude without its sign byte.
std::expected<std::span<const uint8_t>, DtlsError> positive_integer(std::span<const uint8_t>& input) {
  // Reading moves input past the element, so calls in a row yield the integers one after another.
  if (input.empty()) return fail(DtlsError::Truncated);
  auto element = der_expect(input, kDerInteger);
  if (!element) return fail(element.error());
  std::span<const uint8_t> bytes = element->contents;
  if (bytes.empty()) return fail(DtlsError::BadLength);
  // A set top bit means a negative number in DER. A positive value with that bit set needs a
  // leading zero byte: 00 80 is accepted and returned as 80, while 00 7F is refused because 7F
  // alone would do.
  if (bytes[0] >= 0x80) return fail(DtlsError::IllegalValue);
  if (bytes[0] == 0x00) {
    if (bytes.size() == 1 || bytes[1] < 0x80) return fail(DtlsError::IllegalValue);  // zero or not minimal
    bytes = bytes.subspan(1);
  }
  return bytes;
}

}  // namespace

std::expected<crypto::RsaPublicKey, DtlsError> rsa_public_key_from_parts(std::span<const uint8_t> modulus,
                                                                         std::span<const uint8_t> exponent) {
  // Leading zeros are dropped so that the size limits apply to the number itself and not to its
  // encoding.
  size_t start = 0;
  while (start < modulus.size() && modulus[start] == 0) ++start;
  const auto significant = modulus.subspan(start);
  // Full bytes after the first count 8 bits each, the first only its used bits: 256 bytes starting
  // with 0x80 give 255 * 8 + 8 = 2048, starting with 0x01 only 2041.
  const size_t bits = significant.empty() ? 0 : (significant.size() - 1) * 8 + std::bit_width(unsigned{significant[0]});
  if (bits < kMinRsaBits || bits > kMaxRsaBits) return fail(DtlsError::BadKey);
  auto key = crypto::RsaPublicKey::from_parts(significant, exponent);
  if (!key) return fail(DtlsError::BadKey);
  return std::move(*key);
}

// Accepts one encoding: the parameters present and exactly an empty NULL, and the key a SEQUENCE
// of two integers with nothing after or inside it beyond them. Both integers are read from the
// same span, so the modulus has to be taken before the exponent.
std::expected<crypto::RsaPublicKey, DtlsError> rsa_public_key_from_spki(const CertificateKeyInfo& info) {
  if (!is_rsa_algorithm(info.algorithm) || !info.parameters) return fail(DtlsError::IllegalValue);
  std::span<const uint8_t> parameters = info.parameters->whole;
  if (parameters.empty()) return fail(DtlsError::Truncated);
  auto null = der_expect(parameters, kDerNull);
  if (!null) return fail(null.error());
  if (!null->contents.empty()) return fail(DtlsError::IllegalValue);
  if (!parameters.empty()) return fail(DtlsError::TrailingBytes);

  std::span<const uint8_t> key_bits = info.public_key;
  if (key_bits.empty()) return fail(DtlsError::Truncated);
  auto sequence = der_expect(key_bits, kDerSequence);
  if (!sequence) return fail(sequence.error());
  if (!key_bits.empty()) return fail(DtlsError::TrailingBytes);
  std::span<const uint8_t> parts = sequence->contents;
  auto modulus = positive_integer(parts);
  if (!modulus) return fail(modulus.error());
  auto exponent = positive_integer(parts);
  if (!exponent) return fail(exponent.error());
  if (!parts.empty()) return fail(DtlsError::TrailingBytes);
  return rsa_public_key_from_parts(*modulus, *exponent);
}

std::expected<PeerPublicKey, PeerCertificateError> check_peer_certificate(
    std::span<const CertificateFingerprint> fingerprints, std::optional<std::span<const uint8_t>> certificate) {
  if (!certificate) return std::unexpected(PeerCertificateError::NoCertificate);
  // With no fingerprint to compare against, no certificate can be accepted.
  if (fingerprints.empty()) return std::unexpected(PeerCertificateError::FingerprintMismatch);
  // std::max compares the enumerators by value, so their declared order is the ranking. Only
  // fingerprints of the highest algorithm present count: if a stronger one is listed and does not
  // match, a matching Sha1 entry does not help.
  FingerprintAlgorithm strongest = FingerprintAlgorithm::Sha1;
  for (const auto& fingerprint : fingerprints) strongest = std::max(strongest, fingerprint.algorithm);
  const CertificateFingerprint digest = dtls_fingerprint(strongest, *certificate);
  bool matched = false;
  for (const auto& fingerprint : fingerprints) {
    if (fingerprint.algorithm != strongest) continue;
    // Every candidate is compared in full, whether or not one matched already.
    matched |= util::constant_time_equal(fingerprint.digest, digest.digest);
  }
  if (!matched) return std::unexpected(PeerCertificateError::FingerprintMismatch);

  // The key is read only after a fingerprint matched, so a certificate nobody announced is refused
  // before its structure is looked at.
  const auto info = dtls_certificate_spki(*certificate);
  if (!info) return std::unexpected(PeerCertificateError::UnreadableKey);
  if (is_rsa_algorithm(info->algorithm)) {
    auto key = rsa_public_key_from_spki(*info);
    if (!key) return std::unexpected(PeerCertificateError::UnreadableKey);
    return PeerPublicKey(std::move(*key));
  }
  // Every algorithm other than RSA ends up here, and ec_public_key_from_spki decides whether it is
  // usable.
  auto key = ec_public_key_from_spki(*info);
  if (!key) return std::unexpected(PeerCertificateError::UnreadableKey);
  return PeerPublicKey(std::move(*key));
}

// The certificate's key decides which check runs, and the algorithm named in the message has to
// agree with it: hash 4 with signature 3 for a P-256 key, hash 4 with signature 1 for an RSA key.
// A wrong pair is IllegalValue, a signature that does not verify BadSignature.
std::expected<void, DtlsError> verify_handshake_signature_prehashed(const PeerPublicKey& key,
                                                                    uint8_t hash_algorithm,
                                                                    uint8_t signature_algorithm,
                                                                    const crypto::Sha256Digest& digest,
                                                                    std::span<const uint8_t> signature) {
  if (hash_algorithm != kHashSha256) return fail(DtlsError::IllegalValue);
  if (const auto* ec = std::get_if<crypto::P256PublicKey>(&key)) {
    if (signature_algorithm != kSignatureEcdsa) return fail(DtlsError::IllegalValue);
    if (!ec->verify_prehashed(digest, signature)) return fail(DtlsError::BadSignature);
    return {};
  }
  const auto& rsa = std::get<crypto::RsaPublicKey>(key);
  if (signature_algorithm != kSignatureRsa) return fail(DtlsError::IllegalValue);
  // A PKCS #1 v1.5 signature is exactly as long as the modulus, 256 bytes for a 2048-bit key, so a
  // shorter or padded one is refused before the RSA operation.
  if (signature.size() != rsa.modulus_bytes()) return fail(DtlsError::BadSignature);
  if (!rsa.verify_pkcs1_sha256(digest, signature)) return fail(DtlsError::BadSignature);
  return {};
}

// Hashes with SHA-256 before the algorithm is looked at, which works because the prehashed form
// refuses any other hash. Callers that already hold the digest use that form directly.
std::expected<void, DtlsError> verify_handshake_signature(const PeerPublicKey& key, uint8_t hash_algorithm,
                                                          uint8_t signature_algorithm,
                                                          std::span<const uint8_t> signed_bytes,
                                                          std::span<const uint8_t> signature) {
  return verify_handshake_signature_prehashed(key, hash_algorithm, signature_algorithm, crypto::sha256(signed_bytes),
                                              signature);
}

bool public_keys_equal(const crypto::P256Point& a, const crypto::P256Point& b) { return a == b; }

}  // namespace tavrin::dtls
