// SHA-1 (FIPS 180-4): a streamed state that hashes a message in place, piece
// by piece, and a one-shot function. The state is a plain value: copy it to
// fork a computation (HMAC keeps prepared states this way). It wipes itself
// when destroyed and after `finish`, since it may have absorbed a secret.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrin::crypto {

inline constexpr size_t kSha1DigestSize = 20;
using Sha1Digest = std::array<uint8_t, kSha1DigestSize>;

class Sha1State {
 public:
  Sha1State();
  ~Sha1State();
  Sha1State(const Sha1State&) = default;
  Sha1State& operator=(const Sha1State&) = default;

  // Absorbs any number of bytes.
  void update(std::span<const uint8_t> data);
  void update(std::string_view text);
  // The digest of everything absorbed; the state then starts over, empty.
  Sha1Digest finish();

 private:
  void restart();
  uint32_t words_[5];
  uint8_t buffer_[64] = {};
  uint64_t length_ = 0;
};

Sha1Digest sha1(std::span<const uint8_t> data);
Sha1Digest sha1(std::string_view text);

}  // namespace tavrin::crypto
