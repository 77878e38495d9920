// StirSigning: how an account signs the calls it places (a P-256 key, the URL
// of its certificate, the number it signs as, the origination id and the
// attestation level). Shared by reference count between the account and the
// calls that sign with it; the key is wiped with the last holder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "ua/agent_event.hpp"
#include "util/secret.hpp"

namespace tavrin::ua {

struct StirSigning {
  // The P-256 private scalar, 32 bytes big-endian.
  util::SecretBuffer key;
  std::string certificate_url;
  // The canonical telephone number signed as.
  std::string number;
  // The RFC 4122 UUID of the origination; drawn when the account is added without one.
  std::optional<std::array<uint8_t, 16>> origination_id;
  Attestation attestation = Attestation::A;
};

}  // namespace tavrin::ua
