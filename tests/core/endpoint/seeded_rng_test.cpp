// SeededRng: its blocks in both modes against SHA-256 computed by libcrypto
// over the layouts the generator promises, pinned first outputs, the shapes
// of tags and branches, and reseeding from a second generator.
#include "core/endpoint/seeded_rng.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

#include "crypto/hex.hpp"
#include "crypto/sha_path.hpp"

namespace tavrin::endpoint {
namespace {

using Seed = SeededRng::Seed;
using Block = SeededRng::Block;

std::string hex(std::span<const uint8_t> bytes) { return crypto::to_lower_hex(bytes); }

Seed counting_seed() {
  Seed seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
  return seed;
}

// libcrypto's SHA-256 of prefix || seed || counter (8 bytes big-endian).
Block reference_hash(std::vector<uint8_t> prefix, const Seed& seed, uint64_t counter) {
  std::vector<uint8_t> input = std::move(prefix);
  input.insert(input.end(), seed.begin(), seed.end());
  for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<uint8_t>(counter >> shift));
  Block out;
  unsigned size = 0;
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), out.data(), &size, EVP_sha256(), nullptr), 1);
  return out;
}

class SeededRngOnEachShaPath : public ::testing::TestWithParam<crypto::ShaPath> {
 protected:
  void SetUp() override {
    previous_ = crypto::sha_path();
    if (!crypto::set_sha_path(GetParam())) GTEST_SKIP() << "this CPU has no SHA extensions";
  }
  void TearDown() override { crypto::set_sha_path(previous_); }
  crypto::ShaPath previous_ = crypto::ShaPath::Portable;
};

TEST_P(SeededRngOnEachShaPath, PlainModeHashesSeedAndCounter) {
  const Seed seed = counting_seed();
  SeededRng rng(seed, false);
  // Pinned: SHA-256 of the bytes 0..31 followed by the counter 0, then 1.
  EXPECT_EQ(hex(rng.next_block()), "a9d6e500293a88bd38cbe213d07ab71f8cb2258552072a01bdf1c40be527f4d0");
  EXPECT_EQ(hex(rng.next_block()), "6061c4386d7a1788ba52e2e8b2ee6fe6137644ec75a70bf7042cfd67a1e57bd3");
  for (uint64_t c = 2; c < 40; ++c) {
    SCOPED_TRACE("counter " + std::to_string(c));
    EXPECT_EQ(hex(rng.next_block()), hex(reference_hash({}, seed, c)));
  }
  EXPECT_EQ(rng.counter(), 40u);
}

TEST_P(SeededRngOnEachShaPath, ForwardErasureReplacesTheSeedAtEachDraw) {
  Seed seed = counting_seed();
  SeededRng rng(seed, true);
  SeededRng plain(seed, false);
  // Pinned: the first two outputs for the seed 0..31.
  const Block first = rng.next_block();
  EXPECT_EQ(hex(first), "5e5382a2d572d414d551d7d62f153f214d328ca0b4978042d193466e39d0b611");
  EXPECT_NE(first, plain.next_block());
  EXPECT_EQ(hex(rng.next_block()), "f13a5d7ad49a4500137066c99b6000f53c26bd467620af7dd435d40be4fdf26b");

  SeededRng again(seed, true);
  for (uint64_t c = 0; c < 40; ++c) {
    SCOPED_TRACE("counter " + std::to_string(c));
    EXPECT_EQ(hex(again.next_block()), hex(reference_hash({0x00}, seed, c)));
    seed = reference_hash({0x01}, seed, c);
  }
  EXPECT_EQ(again.counter(), 40u);
  EXPECT_TRUE(again.forward_erasure());
}

INSTANTIATE_TEST_SUITE_P(Paths, SeededRngOnEachShaPath,
                         ::testing::Values(crypto::ShaPath::Portable, crypto::ShaPath::Extensions),
                         [](const auto& info) {
                           return info.param == crypto::ShaPath::Portable ? "portable" : "extensions";
                         });

TEST(SeededRng, SameSeedSameSequence) {
  const Seed seed = counting_seed();
  for (const bool erasure : {false, true}) {
    SeededRng a(seed, erasure);
    SeededRng b(seed, erasure);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(a.next_block(), b.next_block());
      EXPECT_EQ(a.new_tag(), b.new_tag());
      EXPECT_EQ(a.new_branch(), b.new_branch());
    }
  }
}

TEST(SeededRng, TagsAndBranchesTakeOneBlockEach) {
  const Seed seed = counting_seed();
  SeededRng rng(seed, false);
  const std::string tag = rng.new_tag();
  EXPECT_EQ(tag, "a9d6e500293a88bd38cbe213d07ab71f");  // the first 16 bytes of block 0
  EXPECT_EQ(rng.counter(), 1u);
  const std::string branch = rng.new_branch();
  EXPECT_EQ(branch, "z9hG4bK6061c4386d7a1788ba52e2e8b2ee6fe6");  // block 1
  EXPECT_EQ(rng.counter(), 2u);

  for (int i = 0; i < 200; ++i) {
    const std::string t = rng.new_tag();
    ASSERT_EQ(t.size(), 32u);
    ASSERT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    const std::string b = rng.new_branch();
    ASSERT_EQ(b.size(), 39u);
    ASSERT_EQ(b.rfind("z9hG4bK", 0), 0u) << b;
    ASSERT_EQ(b.find_first_not_of("0123456789abcdef", 7), std::string::npos) << b;
  }
}

// An endpoint's pair: `rng` seeded with the entropy itself, and the reseeding
// generator with SHA-256 of the 37-byte label and the entropy.
TEST(SeededRng, ReseedingFromTheLabelledGenerator) {
  const Seed entropy = counting_seed();
  SeededRng rng(entropy, false);
  SeededRng reseeder = SeededRng::for_reseeding(entropy);
  EXPECT_EQ(reseeder.counter(), 0u);
  EXPECT_FALSE(reseeder.forward_erasure());

  (void)rng.new_tag();
  SeededRng old_continuation(entropy, false);
  (void)old_continuation.new_tag();

  const Seed new_seed = rng.reseed_from(reseeder);
  // Pinned: SHA-256(SHA-256(label || entropy) || counter 0).
  EXPECT_EQ(hex(new_seed), "77be00a25e551681a1b50a7db46085fd8e968aaef10f57de9025b3252e6aec7e");
  EXPECT_EQ(rng.counter(), 0u);
  EXPECT_EQ(reseeder.counter(), 1u);
  const std::string tag = rng.new_tag();
  EXPECT_EQ(tag, "6c17278cd411024c45306880de052d81");
  EXPECT_NE(tag, old_continuation.new_tag());

  // A second endpoint from the same entropy that reseeds at the same point
  // draws the same tags afterwards; a second reseed gives a new seed.
  SeededRng rng2(entropy, false);
  SeededRng reseeder2 = SeededRng::for_reseeding(entropy);
  (void)rng2.new_tag();
  EXPECT_EQ(rng2.reseed_from(reseeder2), new_seed);
  EXPECT_EQ(rng2.new_tag(), tag);
  EXPECT_NE(rng2.reseed_from(reseeder2), new_seed);
}

TEST(SeededRng, ReseedingTurnsForwardErasureOff) {
  const Seed seed = counting_seed();
  SeededRng rng(seed, true);
  (void)rng.next_block();
  SeededRng source(seed, false);
  const Seed fresh = rng.reseed_from(source);
  EXPECT_FALSE(rng.forward_erasure());
  EXPECT_EQ(rng.counter(), 0u);
  EXPECT_EQ(hex(rng.next_block()), hex(reference_hash({}, fresh, 0)));
}

TEST(SeededRng, MovedGeneratorContinuesTheSequence) {
  const Seed seed = counting_seed();
  SeededRng reference(seed, true);
  SeededRng rng(seed, true);
  (void)reference.next_block();
  (void)rng.next_block();
  SeededRng moved = std::move(rng);
  EXPECT_EQ(moved.counter(), 1u);
  EXPECT_EQ(moved.next_block(), reference.next_block());
  SeededRng assigned(counting_seed(), false);
  assigned = std::move(moved);
  EXPECT_EQ(assigned.next_block(), reference.next_block());
}

}  // namespace
}  // namespace tavrin::endpoint
