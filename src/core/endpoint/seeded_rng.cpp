// SeededRng over the SHA-256 block function: every input is at most 41 bytes,
// so each hash is one padded block compressed once.
#include "core/endpoint/seeded_rng.hpp"

#include <cstring>
#include <string_view>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace tavrin::endpoint {
namespace {

// SHA-256 of `prefix` (0 or 1 byte), the seed and the counter, padded by hand
// into a single block.
SeededRng::Block hash_one_block(std::span<const uint8_t> prefix, const SeededRng::Seed& seed, uint64_t counter) {
  uint8_t block[64] = {};
  size_t length = 0;
  for (const uint8_t byte : prefix) block[length++] = byte;
  std::memcpy(block + length, seed.data(), seed.size());
  length += seed.size();
  util::store_be64(block + length, counter);
  length += 8;
  block[length] = 0x80;
  util::store_be64(block + 56, uint64_t{length} * 8);

  std::array<uint32_t, 8> state = crypto::kSha256InitialState;
  crypto::sha256_compress(state, std::span<const uint8_t, 64>(block));
  SeededRng::Block out;
  for (size_t i = 0; i < 8; ++i) util::store_be32(out.data() + 4 * i, state[i]);
  util::wipe(block, sizeof block);
  util::wipe(state.data(), sizeof state);
  return out;
}

}  // namespace

SeededRng::SeededRng(std::span<const uint8_t, kSeedSize> seed, bool forward_erasure)
    : forward_erasure_(forward_erasure) {
  std::memcpy(seed_.data(), seed.data(), kSeedSize);
}

SeededRng::~SeededRng() { util::wipe(seed_.data(), seed_.size()); }

SeededRng::SeededRng(SeededRng&& other) noexcept
    : seed_(other.seed_), counter_(other.counter_), forward_erasure_(other.forward_erasure_) {
  util::wipe(other.seed_.data(), other.seed_.size());
}

SeededRng& SeededRng::operator=(SeededRng&& other) noexcept {
  if (this != &other) {
    seed_ = other.seed_;
    counter_ = other.counter_;
    forward_erasure_ = other.forward_erasure_;
    util::wipe(other.seed_.data(), other.seed_.size());
  }
  return *this;
}

SeededRng SeededRng::for_reseeding(std::span<const uint8_t, kSeedSize> entropy) {
  crypto::Sha256State state;
  state.update(std::string_view(kReseedLabel, sizeof(kReseedLabel) - 1));
  state.update(entropy);
  crypto::Sha256Digest seed = state.finish();
  SeededRng generator(seed, false);
  util::wipe(seed.data(), seed.size());
  return generator;
}

SeededRng::Block SeededRng::next_block() {
  Block out;
  if (forward_erasure_) {
    static constexpr uint8_t kOutput[1] = {0x00};
    static constexpr uint8_t kNextSeed[1] = {0x01};
    out = hash_one_block(kOutput, seed_, counter_);
    seed_ = hash_one_block(kNextSeed, seed_, counter_);
  } else {
    out = hash_one_block({}, seed_, counter_);
  }
  ++counter_;
  return out;
}

namespace {

// The tag's digits: the first half of a block.
constexpr size_t kTagBytes = 16;
constexpr std::string_view kBranchCookie = "z9hG4bK";

}  // namespace

std::string SeededRng::new_tag() {
  const Block block = next_block();
  return crypto::to_lower_hex(std::span<const uint8_t>(block).first(kTagBytes));
}

std::string SeededRng::new_branch() {
  // The cookie and the tag's digits written into one buffer of their final size.
  const Block block = next_block();
  std::string branch(kBranchCookie.size() + 2 * kTagBytes, '\0');
  std::memcpy(branch.data(), kBranchCookie.data(), kBranchCookie.size());
  crypto::write_lower_hex(std::span<const uint8_t>(block).first(kTagBytes),
                          std::span<char>(branch).subspan(kBranchCookie.size()));
  return branch;
}

SeededRng::Seed SeededRng::reseed_from(SeededRng& source) {
  seed_ = source.next_block();
  counter_ = 0;
  forward_erasure_ = false;
  return seed_;
}

}  // namespace tavrin::endpoint
