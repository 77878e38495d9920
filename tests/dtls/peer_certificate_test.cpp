// The far end's certificate and signatures: only the strongest fingerprint
// algorithm given counts; P-256 and RSA keys are read out of certificates
// libcrypto makes, and signatures libcrypto makes verify (and altered ones
// do not); the configuration check refuses each broken rule.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/support/hex_bytes.hpp"
#include "dtls/der_writer.hpp"
#include "dtls/dtls_config.hpp"
#include "dtls/peer_certificate.hpp"
#include "support/dtls_harness.hpp"

namespace tavrin::dtls {
namespace {

using crypto::testing::from_hex;
using test::dtls_test_identity;

// A self-signed certificate for a fresh RSA key of `bits` made by libcrypto,
// and a PKCS#1 v1.5 SHA-256 signature of `message` by that key.
struct RsaCertificate {
  // The whole certificate in DER, as it would be sent by a peer.
  std::vector<uint8_t> der;
  // As long as the modulus, so 256 bytes for a 2048-bit key.
  std::vector<uint8_t> signature;
};

// The certificate and the signature come from the same key, which is freed before returning, so
// the result holds plain bytes and no libcrypto object.
RsaCertificate rsa_certificate(unsigned bits, std::span<const uint8_t> message) {
  RsaCertificate out;
  EVP_PKEY* key = EVP_RSA_gen(bits);
  X509* x509 = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x509, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
  X509_gmtime_adj(X509_getm_notBefore(x509), 0);
  X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
  X509_set_pubkey(x509, key);
  X509_NAME* name = X509_get_subject_name(x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("rsa"), -1, -1, 0);
  // Issuer and subject are the same name, as befits a self-signed certificate. The signature
  // covers the fields set above, so signing has to come after them.
  X509_set_issuer_name(x509, name);
  X509_sign(x509, key, EVP_sha256());
  // With a null pointer i2d_X509 allocates the buffer itself and leaves it to the caller, hence
  // the OPENSSL_free once the bytes are copied.
  unsigned char* der = nullptr;
  const int length = i2d_X509(x509, &der);
  out.der.assign(der, der + length);
  OPENSSL_free(der);

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t signature_length = 0;
  // No padding mode is set, and libcrypto's default for an RSA key is PKCS#1 v1.5.
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  // The first call has no output buffer and just reports the size needed. The second writes the
  // signature into the resized vector.
  EVP_DigestSign(ctx, nullptr, &signature_length, message.data(), message.size());
  out.signature.resize(signature_length);
  EVP_DigestSign(ctx, out.signature.data(), &signature_length, message.data(), message.size());
  EVP_MD_CTX_free(ctx);
  X509_free(x509);
  EVP_PKEY_free(key);
  return out;
}

TEST(PeerCertificate, OnlyTheStrongestFingerprintAlgorithmCounts) {
  // Two identities with different certificates: fingerprints of the second serve as the wrong
  // ones.
  const auto identity = dtls_test_identity(3);
  const auto& der = identity.certificate;
  const auto other = dtls_test_identity(4).certificate;
  auto fp = [](FingerprintAlgorithm algorithm, std::span<const uint8_t> bytes) { return dtls_fingerprint(algorithm, bytes); };
  struct Case {
    const char* name;
    std::vector<CertificateFingerprint> fingerprints;
    bool accepted;
  };
  // The strongest algorithm in the list decides, and one match among the fingerprints of that
  // algorithm is enough. Weaker ones neither help nor hurt: a right SHA-1 does not rescue a wrong
  // SHA-256, and a wrong SHA-1 does not spoil a right SHA-256. SHA-1 still counts when nothing
  // stronger is given.
  const std::vector<Case> cases = {
      {"sha-256 matching", {fp(FingerprintAlgorithm::Sha256, der)}, true},
      {"sha-256 matching beside a wrong sha-1", {fp(FingerprintAlgorithm::Sha1, other), fp(FingerprintAlgorithm::Sha256, der)}, true},
      {"sha-1 matching beside a wrong sha-256", {fp(FingerprintAlgorithm::Sha1, der), fp(FingerprintAlgorithm::Sha256, other)}, false},
      {"one of two sha-256 matching", {fp(FingerprintAlgorithm::Sha256, other), fp(FingerprintAlgorithm::Sha256, der)}, true},
      {"sha-512 matching beside a matching sha-384", {fp(FingerprintAlgorithm::Sha384, der), fp(FingerprintAlgorithm::Sha512, der)}, true},
      {"sha-384 wrong beside a matching sha-256", {fp(FingerprintAlgorithm::Sha384, other), fp(FingerprintAlgorithm::Sha256, der)}, false},
      {"sha-1 alone matching", {fp(FingerprintAlgorithm::Sha1, der)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = check_peer_certificate(c.fingerprints, der);
    if (c.accepted) {
      ASSERT_TRUE(key.has_value());
      // Acceptance also hands back the public key read from the certificate, which must be the
      // identity's own point.
      EXPECT_EQ(std::get<crypto::P256PublicKey>(*key).point(), identity.key.public_point());
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error(), PeerCertificateError::FingerprintMismatch);
    }
  }
  // A peer that sent no certificate gets its own error, even though the fingerprint list is one
  // that would accept the right certificate.
  EXPECT_EQ(check_peer_certificate(cases[0].fingerprints, std::nullopt).error(), PeerCertificateError::NoCertificate);
}

TEST(PeerCertificate, RsaKeysAndSignaturesFromLibcrypto) {
  const std::vector<uint8_t> message = {'s', 'i', 'g', 'n', 'e', 'd'};
  const auto rsa = rsa_certificate(2048, message);
  // The fingerprint is taken from this very certificate, so the fingerprint check passes and the
  // result depends on reading the key.
  const auto key = check_peer_certificate(std::vector{fingerprint_sha256(rsa.der)}, rsa.der);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(std::holds_alternative<crypto::RsaPublicKey>(*key));
  EXPECT_EQ(std::get<crypto::RsaPublicKey>(*key).modulus_bits(), 2048u);

  // The two numbers are the TLS 1.2 hash and signature algorithm codes: 4 is SHA-256, 1 is RSA,
  // and below 3 is ECDSA and 2 is SHA-1.
  EXPECT_TRUE(verify_handshake_signature(*key, 4, 1, message, rsa.signature).has_value());
  auto flipped = rsa.signature;
  // One flipped bit leaves the length right, so the refusal has to come from the signature check
  // itself.
  flipped[100] ^= 1;
  EXPECT_EQ(verify_handshake_signature(*key, 4, 1, message, flipped).error(), DtlsError::BadSignature);
  // One byte less than the 256-byte modulus. A wrong length is reported as a bad signature, not as
  // a separate length error.
  const auto shorter = std::span(rsa.signature).first(255);
  EXPECT_EQ(verify_handshake_signature(*key, 4, 1, message, shorter).error(), DtlsError::BadSignature);
  // The signature is genuine here, but the algorithm pair is not acceptable: ECDSA does not fit an
  // RSA key, and SHA-1 is refused as the hash. Both give IllegalValue rather than BadSignature.
  EXPECT_EQ(verify_handshake_signature(*key, 4, 3, message, rsa.signature).error(), DtlsError::IllegalValue);
  EXPECT_EQ(verify_handshake_signature(*key, 2, 1, message, rsa.signature).error(), DtlsError::IllegalValue);

  // A 1024-bit key is not usable.
  const auto weak = rsa_certificate(1024, message);
  EXPECT_EQ(check_peer_certificate(std::vector{fingerprint_sha256(weak.der)}, weak.der).error(),
            PeerCertificateError::UnreadableKey);
  // The key info of the weak certificate still parses. The refusal comes one step later as BadKey,
  // while the certificate check above reports the same key as UnreadableKey.
  const auto info = dtls_certificate_spki(weak.der);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(rsa_public_key_from_spki(*info).error(), DtlsError::BadKey);
}

TEST(PeerCertificate, RsaPublicKeyEncodingsAreCheckedStrictly) {
  const auto rsa = rsa_certificate(2048, std::vector<uint8_t>{1});
  const auto info = dtls_certificate_spki(rsa.der);
  ASSERT_TRUE(info.has_value());
  // The untouched key must be accepted first, so that the refusals below can be put down to the
  // changes made.
  ASSERT_TRUE(rsa_public_key_from_spki(*info).has_value());
  // Re-encode the RSAPublicKey with a changed modulus or exponent.
  std::span<const uint8_t> bits = info->public_key;
  // An RSAPublicKey is a SEQUENCE of two INTEGERs, modulus then exponent, so the first element
  // inside the sequence is the modulus.
  auto sequence = der_read_element(bits);
  ASSERT_TRUE(sequence.has_value());
  std::span<const uint8_t> parts = sequence->contents;
  auto modulus = der_read_element(parts);
  ASSERT_TRUE(modulus.has_value());
  // Builds the same structure from raw contents: tag 0x02 is INTEGER and 0x30 is SEQUENCE. The
  // bytes in after land inside the sequence behind the exponent, so the outer length still covers
  // them.
  auto rewrap = [](std::vector<uint8_t> modulus_bytes, std::vector<uint8_t> exponent_bytes, std::vector<uint8_t> after) {
    std::vector<uint8_t> inner, outer;
    (void)der_write_tlv(inner, 0x02, modulus_bytes);
    (void)der_write_tlv(inner, 0x02, exponent_bytes);
    inner.insert(inner.end(), after.begin(), after.end());
    (void)der_write_tlv(outer, 0x30, inner);
    return outer;
  };
  const std::vector<uint8_t> n(modulus->contents.begin(), modulus->contents.end());  // 00 then 256 bytes
  // DER integers are signed and must be minimal. The top bit of a 2048-bit modulus is set, so one
  // 00 in front is required. A second 00 is superfluous, and dropping the first makes the number
  // negative.
  std::vector<uint8_t> padded = n;
  padded.insert(padded.begin(), 0x00);
  std::vector<uint8_t> negative(n.begin() + 1, n.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> key;
    DtlsError error;
  };
  // The exponent 1, 0, 1 is 65537. An integer without content bytes is a length error, while an
  // exponent of zero is well formed but not allowed, so the two errors differ.
  const std::vector<Case> cases = {
      {"a needless leading zero", rewrap(padded, {1, 0, 1}, {}), DtlsError::IllegalValue},
      {"a negative modulus", rewrap(negative, {1, 0, 1}, {}), DtlsError::IllegalValue},
      {"an empty exponent", rewrap(n, {}, {}), DtlsError::BadLength},
      {"bytes after the exponent", rewrap(n, {1, 0, 1}, {5, 0}), DtlsError::TrailingBytes},
      {"a zero exponent", rewrap(n, {0}, {}), DtlsError::IllegalValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a copy of the good key info keeps its other fields valid, so the key bytes are
    // the one thing that differs.
    CertificateKeyInfo changed = *info;
    changed.public_key = c.key;
    const auto key = rsa_public_key_from_spki(changed);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), c.error);
  }
  CertificateKeyInfo no_parameters = *info;
  // The algorithm parameters have to be present for an RSA key. Leaving them out is an error even
  // though the key bytes are good.
  no_parameters.parameters.reset();
  EXPECT_EQ(rsa_public_key_from_spki(no_parameters).error(), DtlsError::IllegalValue);
}

TEST(PeerCertificate, EcdsaSignaturesVerifyOnlyWithTheirKey) {
  const auto identity = dtls_test_identity(5);
  const auto key = check_peer_certificate(std::vector{fingerprint_sha256(identity.certificate)}, identity.certificate);
  ASSERT_TRUE(key.has_value());
  const std::vector<uint8_t> message = {1, 2, 3};
  const auto signature = identity.key.sign(message);
  EXPECT_TRUE(verify_handshake_signature(*key, 4, 3, message, signature).has_value());
  // The message differs from the signed one in its last byte.
  EXPECT_EQ(verify_handshake_signature(*key, 4, 3, std::vector<uint8_t>{1, 2, 4}, signature).error(),
            DtlsError::BadSignature);
  // The RSA code with a P-256 key is refused as an algorithm mismatch, before it could count as a
  // bad signature.
  EXPECT_EQ(verify_handshake_signature(*key, 4, 1, message, signature).error(), DtlsError::IllegalValue);
  const auto other = dtls_test_identity(6);
  // This signature is valid for the message, but under another identity's key.
  EXPECT_EQ(verify_handshake_signature(*key, 4, 3, message, other.key.sign(message)).error(), DtlsError::BadSignature);
}

TEST(P256DiffieHellman, BothSidesDeriveOneSecretAndPointsOffTheCurveAreRefused) {
  // Fixed scalars keep the test repeatable. Both are nonzero and below the order of P-256, so
  // dereferencing the results is fine.
  const auto a = *crypto::P256PrivateKey::from_scalar(std::vector<uint8_t>(32, 0x21));
  const auto b = *crypto::P256PrivateKey::from_scalar(std::vector<uint8_t>(32, 0x42));
  const auto ab = a.diffie_hellman(b.public_point());
  const auto ba = b.diffie_hellman(a.public_point());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->size(), 32u);
  EXPECT_TRUE(ab->equals(ba->view()));
  auto off = b.public_point();
  // A single changed bit takes the point off the curve. The agreement must then give no secret at
  // all, and likewise for the 33-byte prefix below.
  off[40] ^= 1;
  EXPECT_FALSE(a.diffie_hellman(off).has_value());
  EXPECT_FALSE(a.diffie_hellman(std::span(b.public_point()).first(33)).has_value());
}

TEST(DtlsConfigValidate, RefusesEachBrokenRule) {
  const auto identity = dtls_test_identity(7);
  const auto other = dtls_test_identity(8);
  // Builds a valid client configuration anew for each case, applies one edit and validates the
  // result. Cases therefore cannot affect one another, and a refusal can be traced to its edit.
  auto make = [&](const std::function<void(DtlsConfig&)>& edit) {
    DtlsConfig config(DtlsRole::Client, *crypto::P256PrivateKey::from_scalar(identity.key.scalar()), identity.certificate,
                      {fingerprint_sha256(other.certificate)});
    edit(config);
    return DtlsConfig::validate(std::move(config));
  };
  struct Case {
    const char* name;
    std::function<void(DtlsConfig&)> edit;
    // No error means the edited configuration must be accepted. The kind matters for refused cases
    // and is HandshakeFailure unless a case names another.
    std::optional<DtlsError> error;
    DtlsErrorKind kind = DtlsErrorKind::HandshakeFailure;
  };
  // Several cases sit on a boundary: 49-byte datagrams are refused and 50 accepted, and zero
  // retransmissions is legal while a zero first timeout is not. One unknown profile spoils the
  // whole list, and a repeat is found even when another profile stands between. A foreign
  // certificate parses but does not match the private key, so its error differs from that of the
  // cut one.
  const std::vector<Case> cases = {
      {"the defaults", [](DtlsConfig&) {}, std::nullopt},
      {"no fingerprint", [](DtlsConfig& c) { c.remote_fingerprints.clear(); }, DtlsError::IllegalValue},
      {"no profile", [](DtlsConfig& c) { c.srtp_profiles.clear(); }, DtlsError::IllegalValue},
      {"profile 3", [](DtlsConfig& c) { c.srtp_profiles = {1, 3}; }, DtlsError::IllegalValue},
      {"profile 1 twice", [](DtlsConfig& c) { c.srtp_profiles = {1, 7, 1}; }, DtlsError::IllegalValue},
      {"a zero first timeout", [](DtlsConfig& c) { c.initial_timeout = util::Duration::zero(); }, DtlsError::IllegalValue},
      {"61 s under a 60 s ceiling", [](DtlsConfig& c) { c.initial_timeout = util::Duration::from_secs(61); },
       DtlsError::IllegalValue},
      {"no retransmission at all", [](DtlsConfig& c) { c.max_retransmissions = 0; }, std::nullopt},
      {"49-byte datagrams", [](DtlsConfig& c) { c.max_datagram = 49; }, DtlsError::DatagramTooSmall,
       DtlsErrorKind::IllegalParameter},
      {"50-byte datagrams", [](DtlsConfig& c) { c.max_datagram = 50; }, std::nullopt},
      {"another key's certificate", [&](DtlsConfig& c) { c.certificate = other.certificate; }, DtlsError::IllegalValue},
      {"a cut certificate", [&](DtlsConfig& c) { c.certificate.resize(100); }, DtlsError::Truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = make(c.edit);
    if (!c.error) {
      EXPECT_TRUE(result.has_value());
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), *c.error);
    // The error also has to map to the right failure: the kind the case expects, with the code of
    // that same error.
    EXPECT_EQ(config_refusal(result.error()), (DtlsFailure{c.kind, dtls_error_code(*c.error)}));
  }
}

}  // namespace
}  // namespace tavrin::dtls
