// The certificate walk over the DTLS DER reader, checked against libcrypto's
// own decoder, and the ECDSA P-256 certificate signature check.
#include "ua/stir/x509_certificate.hpp"

#include <openssl/x509.h>

#include <algorithm>
#include <array>

#include "core/auth/certificate_pin.hpp"
#include "dtls/der_reader.hpp"

namespace tavrin::stir {

namespace {

// 1.2.840.10045.4.3.2, ecdsa-with-SHA256, as a whole AlgorithmIdentifier without parameters.
constexpr std::array<uint8_t, 12> kEcdsaWithSha256 = {0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86,
                                                      0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};

using Input = std::span<const uint8_t>;

std::optional<dtls::DerElement> take(Input& input, uint8_t tag) {
  auto element = dtls::der_expect(input, tag);
  if (!element) return std::nullopt;
  return *element;
}

std::optional<dtls::DerElement> take_optional(Input& input, uint8_t tag, bool& failed) {
  auto element = dtls::der_optional(input, tag);
  if (!element) {
    failed = true;
    return std::nullopt;
  }
  return *element;
}

std::optional<uint64_t> read_time(Input& input) {
  auto element = dtls::der_read_element(input);
  if (!element) return std::nullopt;
  return auth::asn1_time_days(element->tag, element->contents);
}

// Whether libcrypto reads the bytes as exactly one certificate.
bool libcrypto_decodes(Input der) {
  const unsigned char* cursor = der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  bool whole = certificate != nullptr && cursor == der.data() + der.size();
  X509_free(certificate);
  return whole;
}

std::optional<std::vector<CertificateExtension>> read_extensions(Input input) {
  auto list = take(input, 0x30);
  if (!list || !input.empty()) return std::nullopt;
  std::vector<CertificateExtension> out;
  Input items = list->contents;
  while (!items.empty()) {
    auto extension = take(items, 0x30);
    if (!extension) return std::nullopt;
    Input parts = extension->contents;
    auto oid = take(parts, 0x06);
    if (!oid) return std::nullopt;
    bool failed = false;
    auto critical = take_optional(parts, 0x01, failed);
    if (failed) return std::nullopt;
    auto value = take(parts, 0x04);
    if (!value || !parts.empty()) return std::nullopt;
    CertificateExtension item{oid->contents, false, value->contents};
    if (critical) {
      if (critical->contents.size() != 1) return std::nullopt;
      item.critical = critical->contents[0] != 0;
    }
    out.push_back(item);
  }
  return out;
}

std::optional<X509Certificate> walk(Input der) {
  X509Certificate out;
  out.der = der;
  Input input = der;
  auto outer = take(input, 0x30);
  if (!outer || !input.empty()) return std::nullopt;
  Input parts = outer->contents;
  auto tbs = take(parts, 0x30);
  auto outer_algorithm = take(parts, 0x30);
  auto signature = take(parts, 0x03);
  if (!tbs || !outer_algorithm || !signature || !parts.empty() || signature->contents.empty()) return std::nullopt;
  out.tbs = tbs->whole;
  out.outer_algorithm = outer_algorithm->whole;
  out.signature_value = signature->contents;

  Input fields = tbs->contents;
  bool failed = false;
  take_optional(fields, 0xA0, failed);
  auto serial = take(fields, 0x02);
  auto algorithm = take(fields, 0x30);
  auto issuer = take(fields, 0x30);
  auto validity = take(fields, 0x30);
  auto subject = take(fields, 0x30);
  auto spki = take(fields, 0x30);
  if (failed || !serial || !algorithm || !issuer || !validity || !subject || !spki) return std::nullopt;
  take_optional(fields, 0x81, failed);
  take_optional(fields, 0x82, failed);
  auto extensions = take_optional(fields, 0xA3, failed);
  if (failed || !fields.empty()) return std::nullopt;
  out.tbs_algorithm = algorithm->whole;
  out.issuer = issuer->whole;
  out.subject = subject->whole;

  Input times = validity->contents;
  auto not_before = read_time(times);
  auto not_after = read_time(times);
  if (!not_before || !not_after || !times.empty()) return std::nullopt;
  out.not_before = *not_before;
  out.not_after = *not_after;
  if (extensions) {
    auto list = read_extensions(extensions->contents);
    if (!list) return std::nullopt;
    out.extensions = *std::move(list);
  }
  return out;
}

// r and s of a DER ECDSA-Sig-Value, each a P-256 scalar; nothing otherwise.
std::optional<crypto::EcdsaP256Signature> read_ecdsa_signature(Input der) {
  auto sequence = take(der, 0x30);
  if (!sequence || !der.empty()) return std::nullopt;
  Input parts = sequence->contents;
  crypto::EcdsaP256Signature out;
  for (std::array<uint8_t, 32>* scalar : {&out.r, &out.s}) {
    auto integer = take(parts, 0x02);
    if (!integer || integer->contents.empty()) return std::nullopt;
    Input value = integer->contents;
    if (value[0] >= 0x80) return std::nullopt;                              // negative
    if (value.size() > 1 && value[0] == 0 && value[1] < 0x80) return std::nullopt;  // not minimal
    while (!value.empty() && value[0] == 0) value = value.subspan(1);
    if (value.size() > scalar->size()) return std::nullopt;
    std::copy(value.begin(), value.end(), scalar->end() - static_cast<std::ptrdiff_t>(value.size()));
    if (!crypto::is_p256_scalar(*scalar)) return std::nullopt;
  }
  if (!parts.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<crypto::P256PublicKey> X509Certificate::p256_key() const {
  auto info = dtls::dtls_certificate_spki(der);
  if (!info) return std::nullopt;
  auto key = dtls::ec_public_key_from_spki(*info);
  if (!key) return std::nullopt;
  return std::move(*key);
}

std::expected<X509Certificate, InfoFault> decode_x509_certificate(std::span<const uint8_t> der) {
  if (der.size() > kCertificateMaxBytes) return std::unexpected(InfoFault::TooLarge);
  std::optional<X509Certificate> certificate = walk(der);
  if (!certificate || !libcrypto_decodes(der)) return std::unexpected(InfoFault::UnreadableCertificate);
  return *std::move(certificate);
}

std::expected<void, ChainFault> verify_certificate_signature(const X509Certificate& certificate,
                                                             const crypto::P256PublicKey& issuer_key) {
  if (!std::ranges::equal(certificate.tbs_algorithm, certificate.outer_algorithm) ||
      !std::ranges::equal(certificate.tbs_algorithm, kEcdsaWithSha256)) {
    return std::unexpected(ChainFault::UnsupportedAlgorithm);
  }
  if (certificate.signature_value.empty() || certificate.signature_value[0] != 0) {
    return std::unexpected(ChainFault::BadSignature);
  }
  Input der_signature = certificate.signature_value.subspan(1);
  if (!read_ecdsa_signature(der_signature) || !issuer_key.verify(certificate.tbs, der_signature)) {
    return std::unexpected(ChainFault::BadSignature);
  }
  return {};
}

}  // namespace tavrin::stir
