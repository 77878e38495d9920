// The pseudonym key.
#include "diag/pseudonym_key.hpp"

#include <string_view>

#include "crypto/hmac.hpp"
#include "util/text.hpp"

namespace tavrin::diag {

namespace {
// Fixed for good: changing either changes every pseudonym of every salt.
constexpr std::string_view kSaltLabel = "tavrin pseudonyms: salted key 1";
constexpr std::string_view kSeedLabel = "tavrin pseudonyms: key made from media seed";
static_assert(kSaltLabel.size() == kSaltLabelBytes);
static_assert(kSeedLabel.size() == kSeedLabelBytes);

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
}  // namespace

std::string PseudonymSaltError::text() const {
  return util::format("a pseudonym salt of {} bytes is under the {} a salt needs",
                      {uint64_t{length}, uint64_t{kMinPseudonymSaltBytes}});
}

std::expected<util::SecretBuffer, PseudonymSaltError> pseudonym_secret(std::span<const uint8_t> salt) {
  if (salt.size() < kMinPseudonymSaltBytes) return std::unexpected(PseudonymSaltError{salt.size()});
  util::SecretBuffer key;
  key.reserve(salt.size() + kSaltLabel.size());
  key.append(salt);
  key.append(kSaltLabel);
  return key;
}

util::SecretBuffer pseudonym_key(std::span<const uint8_t, 32> media_seed) {
  return derive_pseudonym_key(media_seed, bytes_of(kSeedLabel));
}

util::SecretBuffer derive_pseudonym_key(std::span<const uint8_t> key, std::span<const uint8_t> label) {
  crypto::Sha256Digest digest = crypto::hmac_sha256(key, label);
  util::SecretBuffer out(digest);
  util::wipe(digest.data(), digest.size());
  return out;
}

}  // namespace tavrin::diag
