// SHA-256 (FIPS 180-4): a streamed state, a one-shot function, and the bare
// block function for callers that lay out and pad a short input themselves.
// The state is a plain value: copy it to fork a computation. It wipes itself
// when destroyed and after `finish`, since it may have absorbed a secret.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrin::crypto {

inline constexpr size_t kSha256DigestSize = 32;
using Sha256Digest = std::array<uint8_t, kSha256DigestSize>;

// The initial chaining words H(0) of SHA-256.
inline constexpr std::array<uint32_t, 8> kSha256InitialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

class Sha256State {
 public:
  Sha256State();
  ~Sha256State();
  Sha256State(const Sha256State&) = default;
  Sha256State& operator=(const Sha256State&) = default;

  // Absorbs any number of bytes.
  void update(std::span<const uint8_t> data);
  void update(std::string_view text);
  // The digest of everything absorbed; the state then starts over, empty.
  Sha256Digest finish();

 private:
  void restart();
  uint32_t words_[8];
  uint8_t buffer_[64] = {};
  uint64_t length_ = 0;
};

Sha256Digest sha256(std::span<const uint8_t> data);
Sha256Digest sha256(std::string_view text);

// The SHA-256 block function: the message schedule of one 64-byte block and
// the 64 rounds, added into `state` in place. No padding is applied.
void sha256_compress(std::span<uint32_t, 8> state, std::span<const uint8_t, 64> block);

}  // namespace tavrin::crypto
