// The P-256 private key reader over the DER mini-reader.
#include "ua/stir/private_key.hpp"

#include <algorithm>
#include <array>

#include "ua/stir/der.hpp"

namespace tavrin::stir {

namespace {

// 1.2.840.10045.2.1, id-ecPublicKey.
constexpr std::array<uint8_t, 7> kIdEcPublicKey = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
// 1.2.840.10045.3.1.7, prime256v1.
constexpr std::array<uint8_t, 8> kPrime256v1 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// 1.2.840.113549.1.1.1, rsaEncryption.
constexpr std::array<uint8_t, 9> kRsaEncryption = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
// 1.3.101.112, id-Ed25519.
constexpr std::array<uint8_t, 3> kEd25519 = {0x2B, 0x65, 0x70};
// 1.3.132.0.34, secp384r1.
constexpr std::array<uint8_t, 5> kSecp384r1 = {0x2B, 0x81, 0x04, 0x00, 0x22};

template <size_t N>
bool equals(std::span<const uint8_t> a, const std::array<uint8_t, N>& b) {
  return a.size() == N && std::equal(a.begin(), a.end(), b.begin());
}

// The ECPrivateKey body after its version: the scalar's OCTET STRING and, when
// a well-formed [0] element follows, parameters that must name P-256.
std::optional<util::SecretBuffer> read_key_body(std::span<const uint8_t> bytes) {
  auto scalar = der_expect(bytes, der_tag::kOctetString);
  if (!scalar || scalar->content.size() != kP256ScalarBytes) return std::nullopt;
  auto parameters = der_read(scalar->rest);
  if (parameters && parameters->tag == der_tag::kContext0) {
    auto curve = der_expect_exact(parameters->content, der_tag::kObjectIdentifier);
    if (!curve || !equals(*curve, kPrime256v1)) return std::nullopt;
  }
  return util::SecretBuffer(scalar->content);
}

// The curve of EC parameters: a named curve, or explicit parameters (a SEQUENCE).
KeyRefusal diagnose_curve(std::span<const uint8_t> parameters) {
  auto element = der_read(parameters);
  if (!element) return KeyRefusal::Unreadable;
  if (element->tag == der_tag::kSequence) return KeyRefusal::ExplicitParameters;
  if (element->tag != der_tag::kObjectIdentifier) return KeyRefusal::Unreadable;
  if (equals(element->content, kSecp384r1)) return KeyRefusal::P384;
  if (equals(element->content, kPrime256v1)) return KeyRefusal::Unreadable;
  return KeyRefusal::OtherCurve;
}

}  // namespace

KeyRefusal diagnose_private_key_der(std::span<const uint8_t> der) {
  auto outer = der_expect_exact(der, der_tag::kSequence);
  if (!outer) return KeyRefusal::Unreadable;
  auto first = der_read(*outer);
  if (!first) return KeyRefusal::Unreadable;
  // EncryptedPrivateKeyInfo: the encryption algorithm, then the encrypted octets.
  if (first->tag == der_tag::kSequence) {
    auto octets = der_read(first->rest);
    return octets && octets->tag == der_tag::kOctetString ? KeyRefusal::Encrypted : KeyRefusal::Unreadable;
  }
  if (first->tag != der_tag::kInteger) return KeyRefusal::Unreadable;
  auto second = der_read(first->rest);
  if (!second) return KeyRefusal::Unreadable;
  switch (second->tag) {
    case der_tag::kInteger:
      return KeyRefusal::Rsa;  // PKCS#1 RSAPrivateKey: version, modulus, ...
    case der_tag::kOctetString: {
      // SEC1 ECPrivateKey: the curve is in the [0] element after the scalar.
      auto parameters = der_read(second->rest);
      if (parameters && parameters->tag == der_tag::kContext0) return diagnose_curve(parameters->content);
      return second->content.size() == 48 ? KeyRefusal::P384 : KeyRefusal::Unreadable;
    }
    case der_tag::kSequence: {
      // PKCS#8: the key's algorithm identifier.
      auto algorithm = der_expect(second->content, der_tag::kObjectIdentifier);
      if (!algorithm) return KeyRefusal::Unreadable;
      if (equals(algorithm->content, kRsaEncryption)) return KeyRefusal::Rsa;
      if (equals(algorithm->content, kEd25519)) return KeyRefusal::Ed25519;
      if (equals(algorithm->content, kIdEcPublicKey)) return diagnose_curve(algorithm->rest);
      return KeyRefusal::Unreadable;
    }
    default:
      return KeyRefusal::Unreadable;
  }
}

std::string_view key_refusal_text(KeyRefusal refusal) {
  switch (refusal) {
    case KeyRefusal::Unreadable:
      return "";
    case KeyRefusal::OutOfRange:
      return "the scalar is 0 or not below the group order";
    case KeyRefusal::Encrypted:
      return "an encrypted PKCS#8 key, which has to be given decrypted";
    case KeyRefusal::Rsa:
      return "an RSA key";
    case KeyRefusal::P384:
      return "a P-384 key";
    case KeyRefusal::Ed25519:
      return "an Ed25519 key";
    case KeyRefusal::OtherCurve:
      return "an EC key on another curve";
    case KeyRefusal::ExplicitParameters:
      return "an EC key with explicit curve parameters, where P-256 must be named as prime256v1";
  }
  return "";
}

std::optional<util::SecretBuffer> read_private_key_der(std::span<const uint8_t> der) {
  auto outer = der_expect_exact(der, der_tag::kSequence);
  if (!outer || outer->size() < 2) return std::nullopt;
  auto version_element = der_expect(*outer, der_tag::kInteger);
  if (!version_element) return std::nullopt;
  auto version = der_small_uint(version_element->content);
  if (!version) return std::nullopt;
  std::span<const uint8_t> rest = version_element->rest;
  bool next_is_octets = !rest.empty() && rest[0] == der_tag::kOctetString;
  bool next_is_sequence = !rest.empty() && rest[0] == der_tag::kSequence;

  if (*version == 1 && next_is_octets) return read_key_body(rest);
  if (!(*version == 0 || (*version == 1 && next_is_sequence))) return std::nullopt;

  // PKCS#8: the algorithm must be id-ecPublicKey on prime256v1 and nothing else.
  auto algorithm = der_expect(rest, der_tag::kSequence);
  if (!algorithm) return std::nullopt;
  auto key_type = der_expect(algorithm->content, der_tag::kObjectIdentifier);
  if (!key_type || !equals(key_type->content, kIdEcPublicKey)) return std::nullopt;
  auto curve = der_expect_exact(key_type->rest, der_tag::kObjectIdentifier);
  if (!curve || !equals(*curve, kPrime256v1)) return std::nullopt;
  // The private key: an OCTET STRING holding exactly one ECPrivateKey, whose
  // version must be 1. Attributes and a public key after it are ignored.
  auto octets = der_expect(algorithm->rest, der_tag::kOctetString);
  if (!octets) return std::nullopt;
  auto inner = der_expect_exact(octets->content, der_tag::kSequence);
  if (!inner) return std::nullopt;
  auto inner_version = der_expect(*inner, der_tag::kInteger);
  if (!inner_version) return std::nullopt;
  auto inner_value = der_small_uint(inner_version->content);
  if (!inner_value || *inner_value != 1) return std::nullopt;
  return read_key_body(inner_version->rest);
}

}  // namespace tavrin::stir
