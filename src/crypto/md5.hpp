// MD5 (RFC 1321): a streamed state and a one-shot function, for digest
// authentication and STUN long-term keys. The state is a plain value that
// wipes itself when destroyed and after `finish`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrin::crypto {

inline constexpr size_t kMd5DigestSize = 16;
using Md5Digest = std::array<uint8_t, kMd5DigestSize>;

class Md5State {
 public:
  Md5State();
  ~Md5State();
  Md5State(const Md5State&) = default;
  Md5State& operator=(const Md5State&) = default;

  // Absorbs any number of bytes.
  void update(std::span<const uint8_t> data);
  void update(std::string_view text);
  // The digest of everything absorbed; the state then starts over, empty.
  Md5Digest finish();

 private:
  void restart();
  uint32_t words_[4];
  uint8_t buffer_[64] = {};
  uint64_t length_ = 0;
};

Md5Digest md5(std::span<const uint8_t> data);
Md5Digest md5(std::string_view text);

}  // namespace tavrin::crypto
