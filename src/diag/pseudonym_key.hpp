// The stack's pseudonym key, from which every pseudonym and substitute address
// of its redactors is made. With an application's salt the key is the salt
// followed by a fixed label, so that one salt gives the same pseudonyms in
// every run and every stack; without one it is HMAC-SHA256 of a fixed label
// under the stack's media seed. Either way it lives in a secret buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "util/secret.hpp"

namespace tavrin::diag {

// The fewest bytes a pseudonym salt may have.
inline constexpr size_t kMinPseudonymSaltBytes = 16;
// The length of the label after a salt, and of the label the media seed signs.
inline constexpr size_t kSaltLabelBytes = 31;
inline constexpr size_t kSeedLabelBytes = 43;

// A salt that is too short; stack creation refuses with "pseudonym_salt: " and
// this sentence.
struct PseudonymSaltError {
  size_t length;
  std::string text() const;  // "a pseudonym salt of {} bytes is under the 16 a salt needs"
};

// The salt followed by the fixed label: salt length plus 31 bytes.
std::expected<util::SecretBuffer, PseudonymSaltError> pseudonym_secret(std::span<const uint8_t> salt);

// HMAC-SHA256 of the fixed label under the 32-byte media seed.
util::SecretBuffer pseudonym_key(std::span<const uint8_t, 32> media_seed);

// HMAC-SHA256 of `label` under `key`, into a secret buffer.
util::SecretBuffer derive_pseudonym_key(std::span<const uint8_t> key, std::span<const uint8_t> label);

}  // namespace tavrin::diag
