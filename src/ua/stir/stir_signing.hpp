// StirSigning: how an account signs the calls it places (the P-256 key with
// the URL of its certificate, the number it signs as, the origination id and
// the attestation level). Shared by reference count between the account and
// the calls that sign with it; the key is wiped with the last holder.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ua/agent_event.hpp"
#include "ua/stir/passport.hpp"

namespace tavrin::ua {

struct StirSigning {
  // The P-256 key and its certificate's URL, shared with the copies made
  // when an origination id is drawn.
  std::shared_ptr<const stir::StirKey> key;
  // The canonical telephone number signed as.
  std::string number;
  // The RFC 4122 UUID of the origination; drawn when the account is added without one.
  std::optional<std::array<uint8_t, 16>> origination_id;
  Attestation attestation = Attestation::A;
};

}  // namespace tavrin::ua
