// Key preparation and the outer digest of HMAC-SHA1 and HMAC-SHA256.
#include "crypto/hmac.hpp"

#include <cstddef>

#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace tavrin::crypto {
namespace {

constexpr size_t kPadBlock = 64;

// Absorbs the inner and outer pad blocks of `key` into fresh states.
template <class State>
void prepare(State& inner, State& outer, std::span<const uint8_t> key) {
  uint8_t block[kPadBlock] = {};
  if (key.size() > kPadBlock) {
    State long_key;
    long_key.update(key);
    auto digest = long_key.finish();
    for (size_t i = 0; i < digest.size(); ++i) block[i] = digest[i];
    util::wipe(digest.data(), digest.size());
  } else {
    for (size_t i = 0; i < key.size(); ++i) block[i] = key[i];
  }
  for (auto& byte : block) byte ^= 0x36;
  inner.update(std::span<const uint8_t>(block));
  for (auto& byte : block) byte ^= 0x36 ^ 0x5c;
  outer.update(std::span<const uint8_t>(block));
  util::wipe(block, sizeof block);
}

template <class State>
auto finish_outer(State& inner, State& outer) {
  auto digest = inner.finish();
  outer.update(std::span<const uint8_t>(digest));
  util::wipe(digest.data(), digest.size());
  return outer.finish();
}

}  // namespace

Sha1Digest HmacSha1::finish() { return finish_outer(inner_, outer_); }

HmacSha1Key::HmacSha1Key(std::span<const uint8_t> key) { prepare(inner_, outer_, key); }

HmacSha1Key::HmacSha1Key(std::string_view key) : HmacSha1Key(util::as_bytes(key)) {}

Sha1Digest HmacSha1Key::mac(std::span<const uint8_t> message) const {
  HmacSha1 computation = start();
  computation.update(message);
  return computation.finish();
}

Sha256Digest HmacSha256::finish() { return finish_outer(inner_, outer_); }

HmacSha256Key::HmacSha256Key(std::span<const uint8_t> key) { prepare(inner_, outer_, key); }

HmacSha256Key::HmacSha256Key(std::string_view key) : HmacSha256Key(util::as_bytes(key)) {}

Sha256Digest HmacSha256Key::mac(std::span<const uint8_t> message) const {
  HmacSha256 computation = start();
  computation.update(message);
  return computation.finish();
}

Sha1Digest hmac_sha1(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  return HmacSha1Key(key).mac(message);
}

Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  return HmacSha256Key(key).mac(message);
}

}  // namespace tavrin::crypto
