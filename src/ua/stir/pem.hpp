// Readers of the containers certificates and signing keys arrive in: a chain
// or a set of trust anchors as PEM (RFC 7468) or as concatenated DER, and the
// first private-key block of a PEM file. Certificates are cut out, not parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ua/stir/private_key.hpp"
#include "ua/stir/verification_error.hpp"
#include "util/secret.hpp"

namespace tavrin::stir {

// The largest body text one PEM certificate block may have.
inline constexpr size_t kPemCertificateBodyMaxBytes = 32768;

// The DER certificates of `input`, in order. Failures: TooLarge (the input is
// over `max_bytes`, or a block's body is over 32768 bytes), TooManyCertificates
// (more than `max_certificates`), UnreadableCertificate (malformed DER or PEM),
// NoCertificate (nothing found).
std::expected<std::vector<std::vector<uint8_t>>, InfoFault> read_pem_certificates(std::span<const uint8_t> input,
                                                                                   size_t max_bytes,
                                                                                   size_t max_certificates);

// The DER bytes of the first "PRIVATE KEY" or "EC PRIVATE KEY" block, or a
// bare failure. Key text read on the way is wiped.
std::optional<util::SecretBuffer> read_pem_private_key(std::span<const uint8_t> input);

// Why a PEM text holds no key read_pem_private_key takes, when a block says
// so by its label: Encrypted ("ENCRYPTED PRIVATE KEY"), Rsa ("RSA PRIVATE
// KEY"); Unreadable otherwise.
KeyRefusal pem_key_block_refusal(std::span<const uint8_t> input);

}  // namespace tavrin::stir
