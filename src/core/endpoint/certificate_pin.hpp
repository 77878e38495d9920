// The TLS certificate pin an account may give: the SHA-256 fingerprint of the
// one certificate it trusts, as 64 hexadecimal digits in any case, with or
// without colons between the bytes, bare or after a prefix naming SHA-256
// ("sha256 fingerprint=", "SHA-256 ").
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

namespace tavrin::endpoint {

enum class CertificatePinError : uint8_t {
  // "a certificate pin is 32 bytes of hexadecimal, colons between them or not"
  NotHex,
  // "a certificate pin is a SHA-256 fingerprint"
  NotSha256,
};

std::string_view certificate_pin_error_text(CertificatePinError error);

std::expected<std::array<uint8_t, 32>, CertificatePinError> parse_certificate_pin(std::string_view text);

}  // namespace tavrin::endpoint
