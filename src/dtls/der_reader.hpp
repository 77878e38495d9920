// The DER reader of DTLS certificates: elements with one-byte tags and
// minimal definite lengths of up to four bytes, each failure a typed
// DtlsError; and the walk of an X.509 certificate (RFC 5280) down to its
// SubjectPublicKeyInfo, with the P-256 key check. Nothing is copied: the
// results are views into the caller's bytes. Caller identity walks its chains'
// certificates with it too; its key files and TNAuthList values go through the
// smaller reader in ua/stir/der.hpp (at most two length bytes, a bare failure).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "crypto/ecdsa_p256.hpp"
#include "dtls/dtls_error.hpp"

namespace tavrin::dtls {

struct DerElement {
  uint8_t tag = 0;
  std::span<const uint8_t> contents;
  std::span<const uint8_t> whole;  // tag, length and contents
};

// Each reads from the front of `input` and advances it past what it read.
std::expected<DerElement, DtlsError> der_read_element(std::span<const uint8_t>& input);
// IllegalValue when the next element's tag differs.
std::expected<DerElement, DtlsError> der_expect(std::span<const uint8_t>& input, uint8_t tag);
// The next element when it carries `tag`; nothing, and nothing consumed,
// when the tag differs or the input is empty.
std::expected<std::optional<DerElement>, DtlsError> der_optional(std::span<const uint8_t>& input, uint8_t tag);

struct CertificateKeyInfo {
  std::span<const uint8_t> algorithm;                // OBJECT IDENTIFIER contents
  std::optional<DerElement> parameters;              // the whole parameters element
  std::span<const uint8_t> public_key;               // BIT STRING bytes after the unused-bits byte
};

std::expected<CertificateKeyInfo, DtlsError> dtls_certificate_spki(std::span<const uint8_t> certificate);

// The P-256 point of an id-ecPublicKey key on prime256v1: IllegalValue for
// another algorithm or curve, TrailingBytes after the curve identifier,
// BadPoint for a key that is not an uncompressed point on the curve.
std::expected<crypto::P256PublicKey, DtlsError> ec_public_key_from_spki(const CertificateKeyInfo& info);

}  // namespace tavrin::dtls
