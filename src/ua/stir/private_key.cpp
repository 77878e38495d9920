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

}  // namespace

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
