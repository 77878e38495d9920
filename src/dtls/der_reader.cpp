// DER elements and the certificate walk to its public key.
#include "dtls/der_reader.hpp"

#include <algorithm>
#include <array>

namespace tavrin::dtls {
namespace {

constexpr std::array<uint8_t, 7> kIdEcPublicKey = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::array<uint8_t, 8> kPrime256v1 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

bool equals(std::span<const uint8_t> a, std::span<const uint8_t> b) { return std::ranges::equal(a, b); }

// A BIT STRING's bytes: BadLength when empty, IllegalValue for unused bits.
std::expected<std::span<const uint8_t>, DtlsError> bit_string_bytes(const DerElement& element) {
  if (element.contents.empty()) return std::unexpected(DtlsError::BadLength);
  if (element.contents[0] != 0) return std::unexpected(DtlsError::IllegalValue);
  return element.contents.subspan(1);
}

// An element that must be there: Truncated when the input has ended.
std::expected<DerElement, DtlsError> required(std::span<const uint8_t>& input, uint8_t tag) {
  if (input.empty()) return std::unexpected(DtlsError::Truncated);
  return der_expect(input, tag);
}

std::expected<void, DtlsError> must_end(std::span<const uint8_t> input) {
  if (!input.empty()) return std::unexpected(DtlsError::TrailingBytes);
  return {};
}

#define DTLS_TRY(var, expr)                                  \
  auto var##_result = (expr);                                \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

#define DTLS_CHECK(expr)                                     \
  if (auto checked = (expr); !checked) return std::unexpected(checked.error())

}  // namespace

std::expected<DerElement, DtlsError> der_read_element(std::span<const uint8_t>& input) {
  if (input.empty()) return std::unexpected(DtlsError::Truncated);
  const uint8_t tag = input[0];
  if ((tag & 0x1F) == 0x1F) return std::unexpected(DtlsError::IllegalValue);
  if (input.size() < 2) return std::unexpected(DtlsError::Truncated);
  size_t length = input[1];
  size_t header = 2;
  if (length >= 0x80) {
    const size_t count = length & 0x7F;
    if (count == 0) return std::unexpected(DtlsError::IllegalValue);
    if (count > 4) return std::unexpected(DtlsError::TooLarge);
    if (input.size() - 2 < count) return std::unexpected(DtlsError::Truncated);
    if (input[2] == 0) return std::unexpected(DtlsError::IllegalValue);
    length = 0;
    for (size_t i = 0; i < count; ++i) length = length << 8 | input[2 + i];
    if (length < 0x80) return std::unexpected(DtlsError::IllegalValue);
    header += count;
  }
  if (input.size() - header < length) return std::unexpected(DtlsError::Truncated);
  DerElement element{tag, input.subspan(header, length), input.first(header + length)};
  input = input.subspan(header + length);
  return element;
}

std::expected<DerElement, DtlsError> der_expect(std::span<const uint8_t>& input, uint8_t tag) {
  if (!input.empty() && input[0] != tag) return std::unexpected(DtlsError::IllegalValue);
  return der_read_element(input);
}

std::expected<std::optional<DerElement>, DtlsError> der_optional(std::span<const uint8_t>& input, uint8_t tag) {
  if (input.empty() || input[0] != tag) return std::optional<DerElement>();
  DTLS_TRY(element, der_read_element(input));
  return std::optional<DerElement>(element);
}

std::expected<CertificateKeyInfo, DtlsError> dtls_certificate_spki(std::span<const uint8_t> certificate) {
  std::span<const uint8_t> input = certificate;
  DTLS_TRY(outer, der_expect(input, 0x30));
  DTLS_CHECK(must_end(input));

  std::span<const uint8_t> parts = outer.contents;
  DTLS_TRY(tbs, required(parts, 0x30));
  DTLS_TRY(signature_algorithm, required(parts, 0x30));
  DTLS_TRY(signature, required(parts, 0x03));
  DTLS_CHECK(bit_string_bytes(signature));
  DTLS_CHECK(must_end(parts));
  (void)signature_algorithm;

  std::span<const uint8_t> fields = tbs.contents;
  unsigned version = 0;  // v1
  DTLS_TRY(explicit_version, der_optional(fields, 0xA0));
  if (explicit_version) {
    std::span<const uint8_t> inside = explicit_version->contents;
    DTLS_TRY(number, required(inside, 0x02));
    if (number.contents.size() != 1 || number.contents[0] > 2) return std::unexpected(DtlsError::IllegalValue);
    DTLS_CHECK(must_end(inside));
    version = number.contents[0];
  }
  DTLS_TRY(serial, required(fields, 0x02));
  if (serial.contents.empty()) return std::unexpected(DtlsError::BadLength);
  for (int i = 0; i < 4; ++i) {  // signature, issuer, validity, subject
    DTLS_CHECK(required(fields, 0x30));
  }
  DTLS_TRY(spki, required(fields, 0x30));
  for (uint8_t unique_id : {uint8_t{0x81}, uint8_t{0x82}}) {
    DTLS_TRY(present, der_optional(fields, unique_id));
    if (present && version == 0) return std::unexpected(DtlsError::IllegalValue);
  }
  DTLS_TRY(extensions, der_optional(fields, 0xA3));
  if (extensions && version != 2) return std::unexpected(DtlsError::IllegalValue);
  DTLS_CHECK(must_end(fields));

  std::span<const uint8_t> key_parts = spki.contents;
  DTLS_TRY(algorithm, required(key_parts, 0x30));
  DTLS_TRY(key_bits, required(key_parts, 0x03));
  DTLS_TRY(key_bytes, bit_string_bytes(key_bits));
  DTLS_CHECK(must_end(key_parts));

  std::span<const uint8_t> algorithm_parts = algorithm.contents;
  DTLS_TRY(oid, required(algorithm_parts, 0x06));
  CertificateKeyInfo info{oid.contents, std::nullopt, key_bytes};
  if (!algorithm_parts.empty()) {
    DTLS_TRY(parameters, der_read_element(algorithm_parts));
    info.parameters = parameters;
    DTLS_CHECK(must_end(algorithm_parts));
  }
  return info;
}

std::expected<crypto::P256PublicKey, DtlsError> ec_public_key_from_spki(const CertificateKeyInfo& info) {
  if (!equals(info.algorithm, kIdEcPublicKey) || !info.parameters) return std::unexpected(DtlsError::IllegalValue);
  std::span<const uint8_t> parameters = info.parameters->whole;
  DTLS_TRY(curve, der_expect(parameters, 0x06));
  if (!equals(curve.contents, kPrime256v1)) return std::unexpected(DtlsError::IllegalValue);
  DTLS_CHECK(must_end(parameters));
  if (info.public_key.size() != crypto::kP256PointSize || info.public_key[0] != 0x04)
    return std::unexpected(DtlsError::BadPoint);
  auto key = crypto::P256PublicKey::from_point(info.public_key);
  if (!key) return std::unexpected(DtlsError::BadPoint);
  return std::move(*key);
}

#undef DTLS_TRY
#undef DTLS_CHECK

}  // namespace tavrin::dtls
