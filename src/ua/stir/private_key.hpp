// read_private_key_der: the 32-byte P-256 scalar of a signing key given as an
// ECPrivateKey (RFC 5915) or an unencrypted PKCS#8 / OneAsymmetricKey
// (RFC 5208, RFC 5958). The scalar is not compared with the group order here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "util/secret.hpp"

namespace tavrin::stir {

inline constexpr size_t kP256ScalarBytes = 32;

// The scalar, big-endian, or a bare failure for any other layout or curve.
std::optional<util::SecretBuffer> read_private_key_der(std::span<const uint8_t> der);

}  // namespace tavrin::stir
