// read_private_key_der: the 32-byte P-256 scalar of a signing key given as an
// ECPrivateKey (RFC 5915) or an unencrypted PKCS#8 / OneAsymmetricKey
// (RFC 5208, RFC 5958). The scalar is not compared with the group order here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "util/secret.hpp"

namespace tavrin::stir {

inline constexpr size_t kP256ScalarBytes = 32;

// The scalar, big-endian, or a bare failure for any other layout or curve.
std::optional<util::SecretBuffer> read_private_key_der(std::span<const uint8_t> der);

// Why key bytes are not a usable P-256 private key, named where the form is
// recognisable so that the application knows what to change.
enum class KeyRefusal : uint8_t {
  Unreadable,
  OutOfRange,
  Encrypted,
  Rsa,
  P384,
  Ed25519,
  OtherCurve,
  ExplicitParameters,
};

// What DER key bytes that read_private_key_der refused hold, as far as it can
// be told: an EncryptedPrivateKeyInfo, a PKCS#8 key of another algorithm or
// curve, or a SEC1 key with another or an explicit curve; Unreadable otherwise.
KeyRefusal diagnose_private_key_der(std::span<const uint8_t> der);

// The text of a refusal: "an encrypted PKCS#8 key, which has to be decrypted
// first", "an RSA key", "a P-384 key", "an Ed25519 key", ...; empty for
// Unreadable.
std::string_view key_refusal_text(KeyRefusal refusal);

}  // namespace tavrin::stir
