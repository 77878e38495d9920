// SeededRng: the deterministic generator behind every random-looking value the
// stack puts on the wire (tags, Call-IDs, Via branches) and every random delay
// it waits, and behind media keys. Blocks are SHA-256 of a 32-byte seed and a
// 64-bit big-endian draw counter, so the same seed always gives the same
// sequence and a recording can be replayed.
//
// With forward erasure on, each draw also replaces the seed by a one-way
// function of the old one, so bytes already drawn cannot be recomputed from
// the generator's later state:
//   block = SHA-256(0x00 || seed || counter),  seed' = SHA-256(0x01 || seed || counter)
// With it off, block = SHA-256(seed || counter).
//
// The seed is wiped when the generator is destroyed. A generator cannot be
// copied, since a copy would hand out the same bytes twice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tavrin::endpoint {

class SeededRng {
 public:
  static constexpr size_t kSeedSize = 32;
  static constexpr size_t kBlockSize = 32;
  using Seed = std::array<uint8_t, kSeedSize>;
  using Block = std::array<uint8_t, kBlockSize>;

  // The fixed label an endpoint hashes ahead of its entropy to seed the
  // generator of its later seeds. Changing it changes every reseeded tag.
  static constexpr char kReseedLabel[] = "tavrin sip endpoint identifier reseed";

  SeededRng(std::span<const uint8_t, kSeedSize> seed, bool forward_erasure);
  ~SeededRng();
  SeededRng(SeededRng&& other) noexcept;
  SeededRng& operator=(SeededRng&& other) noexcept;
  SeededRng(const SeededRng&) = delete;
  SeededRng& operator=(const SeededRng&) = delete;

  // The generator an endpoint draws its later seeds from: seeded with
  // SHA-256(kReseedLabel || entropy), counter 0, forward erasure off.
  static SeededRng for_reseeding(std::span<const uint8_t, kSeedSize> entropy);

  // The next 32 bytes; the counter goes up by one.
  Block next_block();

  // 32 lowercase hexadecimal characters: the first 16 bytes of one block.
  // Tags and Call-IDs are made of it.
  std::string new_tag();

  // A Via branch: "z9hG4bK" followed by a new tag (one block drawn).
  std::string new_branch();

  // Takes the next block of `source` as this generator's seed, restarts the
  // counter at 0 with forward erasure off, and returns the new seed.
  Seed reseed_from(SeededRng& source);

  uint64_t counter() const { return counter_; }
  bool forward_erasure() const { return forward_erasure_; }

 private:
  Seed seed_;
  uint64_t counter_ = 0;
  bool forward_erasure_ = false;
};

static_assert(sizeof(SeededRng::kReseedLabel) - 1 == 37, "the reseed label is 37 bytes");

}  // namespace tavrin::endpoint
