// HMAC-SHA1 and HMAC-SHA256 (RFC 2104) with prepared keys. A key is prepared
// once: the digest states that have absorbed the inner pad block (key XOR
// 0x36) and the outer pad block (key XOR 0x5C) are kept, never the key itself;
// a key longer than the 64-byte block is first replaced by its digest. Each
// message then costs only its own blocks plus one outer block: `start` copies
// the prepared states into a computation that absorbs the message in pieces,
// and `mac` does the same in one call. Keys and computations are plain values
// that wipe themselves when destroyed.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/sha1.hpp"
#include "crypto/sha256.hpp"

namespace tavrin::crypto {

// One HMAC-SHA1 computation under a prepared key. `finish` ends it: a finished
// computation is spent, and the next message starts again from the key.
class HmacSha1 {
 public:
  HmacSha1(const HmacSha1&) = default;
  HmacSha1& operator=(const HmacSha1&) = default;
  ~HmacSha1();

  void update(std::span<const uint8_t> data);
  void update(std::string_view text);
  Sha1Digest finish();

 private:
  friend class HmacSha1Key;
  HmacSha1(const uint32_t* inner, const uint32_t* outer);
  uint32_t inner_[5];
  uint32_t outer_[5];
  uint8_t buffer_[64];
  uint64_t length_;  // counting the inner pad block
};

// The inner digest of an HMAC-SHA1 computation, as its chaining words: the
// first of the two halves of a MAC, for a caller with other work to place
// between them. Wipes itself when destroyed.
class HmacSha1Inner {
 public:
  HmacSha1Inner(const HmacSha1Inner&) = default;
  HmacSha1Inner& operator=(const HmacSha1Inner&) = default;
  ~HmacSha1Inner();

 private:
  friend class HmacSha1Key;
  HmacSha1Inner() = default;
  uint32_t words_[5];
};

// The MACs of two messages computed together.
struct Sha1DigestPair {
  Sha1Digest first;
  Sha1Digest second;
};

// The prepared key keeps the chaining words after each pad block.
class HmacSha1Key {
 public:
  explicit HmacSha1Key(std::span<const uint8_t> key);
  explicit HmacSha1Key(std::string_view key);
  HmacSha1Key(const HmacSha1Key&) = default;
  HmacSha1Key& operator=(const HmacSha1Key&) = default;
  ~HmacSha1Key();

  HmacSha1 start() const { return HmacSha1(inner_, outer_); }
  Sha1Digest mac(std::span<const uint8_t> message) const;
  // The MAC of `first` followed by `second`, as if they were one message,
  // without joining them.
  Sha1Digest mac(std::span<const uint8_t> first, std::span<const uint8_t> second) const;
  // The same MAC in its two halves: `outer(inner(first, second))` equals
  // `mac(first, second)`. Work placed between them runs while the inner
  // digest's blocks are still being compressed.
  HmacSha1Inner inner(std::span<const uint8_t> first, std::span<const uint8_t> second) const;
  Sha1Digest outer(const HmacSha1Inner& inner) const;
  // The MACs of two messages, each given in two pieces as above, computed
  // side by side: their blocks go through the compression two at a time,
  // one of each, so that the pair takes about the time of the longer alone.
  Sha1DigestPair mac_pair(std::span<const uint8_t> first, std::span<const uint8_t> first_rest,
                          std::span<const uint8_t> second, std::span<const uint8_t> second_rest) const;
  // As above, and calls `on_second(context, mac)` with the second message's
  // MAC as soon as it is complete: when the second message is the shorter,
  // before the first one's last blocks are compressed, so that work on it
  // runs while they are.
  // With `alongside`, also calls `alongside(context)` once, as soon as the
  // first blocks of both are under way: work that does not wait for either
  // MAC placed there runs while their blocks are compressed.
  using SecondMacDone = void (*)(void* context, const Sha1Digest& mac);
  using Alongside = void (*)(void* context);
  Sha1DigestPair mac_pair(std::span<const uint8_t> first, std::span<const uint8_t> first_rest,
                          std::span<const uint8_t> second, std::span<const uint8_t> second_rest,
                          SecondMacDone on_second, void* context, Alongside alongside = nullptr) const;

 private:
  uint32_t inner_[5];
  uint32_t outer_[5];
};

// One HMAC-SHA256 computation under a prepared key; spent once finished.
class HmacSha256 {
 public:
  void update(std::span<const uint8_t> data) { inner_.update(data); }
  void update(std::string_view text) { inner_.update(text); }
  Sha256Digest finish();

 private:
  friend class HmacSha256Key;
  HmacSha256(const Sha256State& inner, const Sha256State& outer) : inner_(inner), outer_(outer) {}
  Sha256State inner_;
  Sha256State outer_;
};

class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::span<const uint8_t> key);
  explicit HmacSha256Key(std::string_view key);

  HmacSha256 start() const { return HmacSha256(inner_, outer_); }
  Sha256Digest mac(std::span<const uint8_t> message) const;

 private:
  Sha256State inner_;
  Sha256State outer_;
};

// One-shot forms that prepare the key for a single message.
Sha1Digest hmac_sha1(std::span<const uint8_t> key, std::span<const uint8_t> message);
Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message);

}  // namespace tavrin::crypto
