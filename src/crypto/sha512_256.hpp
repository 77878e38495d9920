// SHA-512/256 (FIPS 180-4): the SHA-512 block function started from the
// SHA-512/256 initial values, the first 32 bytes of the final state as the
// digest. A streamed state and a one-shot function; the state wipes itself
// when destroyed and after `finish`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrin::crypto {

inline constexpr size_t kSha512_256DigestSize = 32;
using Sha512_256Digest = std::array<uint8_t, kSha512_256DigestSize>;

class Sha512_256State {
 public:
  Sha512_256State();
  ~Sha512_256State();
  Sha512_256State(const Sha512_256State&) = default;
  Sha512_256State& operator=(const Sha512_256State&) = default;

  // Absorbs any number of bytes.
  void update(std::span<const uint8_t> data);
  void update(std::string_view text);
  // The digest of everything absorbed; the state then starts over, empty.
  Sha512_256Digest finish();

 private:
  void restart();
  uint64_t words_[8];
  uint8_t buffer_[128] = {};
  uint64_t length_ = 0;
};

Sha512_256Digest sha512_256(std::span<const uint8_t> data);
Sha512_256Digest sha512_256(std::string_view text);

}  // namespace tavrin::crypto
