// Fuzz target for the certificate pin: the pin text reader and the pinned
// check with its DER validity walk. Aborts when a pin that read does not
// read again from its own hexadecimal and colon forms, when a certificate
// is not matched by its own fingerprint or is matched by another, or when
// the reported dates and flags disagree with each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/auth/certificate_pin.hpp"
#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"

using namespace tavrin;

namespace {

// The last second of 9999-12-31: no four-digit year reads later.
constexpr uint64_t kLatest = 253402300799 + 60;

void check_text(std::string_view text) {
  auto pin = auth::parse_certificate_pin(text);
  if (!pin) {
    if (pin.error() != auth::PinError::NotHex && pin.error() != auth::PinError::OtherHash) std::abort();
    return;
  }
  const std::string hex = crypto::to_lower_hex(*pin);
  std::string colons;
  for (size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
  for (const std::string& form : {hex, colons, "sha256 Fingerprint=" + colons}) {
    auto again = auth::parse_certificate_pin(form);
    if (!again || *again != *pin) std::abort();
  }
}

void check_der(std::span<const uint8_t> der, uint64_t now) {
  const auth::CertificatePin pin = crypto::sha256(der);
  const auth::PinCheck check = auth::check_certificate(pin, der, now);
  if (!check.matched) std::abort();
  if (check.not_before.has_value() != check.not_after.has_value()) std::abort();
  if (!check.not_after) {
    if (check.expired || check.not_yet_valid) std::abort();
  } else {
    if (*check.not_before > kLatest || *check.not_after > kLatest) std::abort();
    if (check.expired != (*check.not_after < now) || check.not_yet_valid != (now < *check.not_before)) std::abort();
  }
  auth::CertificatePin other = pin;
  other[31] ^= 1;
  if (auth::check_certificate(other, der, now).matched) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_text(std::string_view(reinterpret_cast<const char*>(data), size));
  uint64_t now = 0;
  for (size_t i = 0; i < size && i < 5; ++i) now = now << 8 | data[i];
  check_der(std::span<const uint8_t>(data, size), now);
  return 0;
}
