// The SHA-1 and SHA-256 block functions of every path this CPU has (portable,
// vector schedule, SHA extensions) against a plain reference model kept here:
// the textbook loops of FIPS 180-4, one block at a time. Runs of 1 to 9 blocks
// cover the pairing of blocks in the vector path (an odd last block), and the
// inputs start at every offset within 16 bytes. The vector path's form that
// takes its blocks from two places is checked against the model over the two
// joined.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/sha256.hpp"
#include "crypto/sha256_constants.hpp"
#include "crypto/sha_blocks.hpp"
#include "crypto/sha_path.hpp"
#include "support/seeded_draws.hpp"
#include "support/sha_path_fixture.hpp"

// In sha1_vector_rounds.S: `count` blocks at `blocks`, then `more_count` at
// `more`, as one run.
extern "C" void crypto_sha1_vector_blocks_then(uint32_t* state, const uint8_t* blocks, size_t count,
                                               const uint8_t* more, size_t more_count);

namespace tavrin::crypto {
namespace {

using detail::BlockFunction;
using test_support::SeededDraws;

uint32_t big_endian_word(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void reference_sha1(uint32_t* state, const uint8_t* blocks, size_t count) {
  for (; count != 0; --count, blocks += 64) {
    uint32_t w[80];
    for (size_t t = 0; t < 16; ++t) w[t] = big_endian_word(blocks + 4 * t);
    for (size_t t = 16; t < 80; ++t) w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (size_t t = 0; t < 80; ++t) {
      uint32_t f, k;
      if (t < 20) {
        f = (b & c) | (~b & d);
        k = 0x5a827999;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      const uint32_t temp = std::rotl(a, 5) + f + e + k + w[t];
      e = d;
      d = c;
      c = std::rotl(b, 30);
      b = a;
      a = temp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

void reference_sha256(uint32_t* state, const uint8_t* blocks, size_t count) {
  for (; count != 0; --count, blocks += 64) {
    uint32_t w[64];
    for (size_t i = 0; i < 16; ++i) w[i] = big_endian_word(blocks + 4 * i);
    for (size_t i = 16; i < 64; ++i) {
      const uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (size_t i = 0; i < 64; ++i) {
      const uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                          detail::kSha256RoundConstants[i] + w[i];
      const uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

struct Hash {
  std::string name;
  size_t words;  // chaining words
  void (*reference)(uint32_t*, const uint8_t*, size_t);
  BlockFunction paths[3];  // indexed by ShaPath
};

const Hash kHashes[] = {
    {"sha1", 5, reference_sha1,
     {detail::sha1_blocks_portable, detail::sha1_blocks_vector, detail::sha1_blocks_extensions}},
    {"sha256", 8, reference_sha256,
     {detail::sha256_blocks_portable, detail::sha256_blocks_vector, detail::sha256_blocks_extensions}},
};

class BlockFunctions : public testing::OnEachShaPath {
 protected:
  // Compresses `count` blocks starting `offset` bytes into a copy of `bytes`
  // from `initial` on this test's path and on the model; they must agree.
  static void expect_agreement(const Hash& hash, const std::vector<uint32_t>& initial,
                               const std::vector<uint8_t>& bytes, size_t offset, size_t count) {
    std::vector<uint8_t> placed(offset + 64 * count);
    std::memcpy(placed.data() + offset, bytes.data(), 64 * count);
    std::vector<uint32_t> want = initial;
    std::vector<uint32_t> got = initial;
    hash.reference(want.data(), bytes.data(), count);
    hash.paths[static_cast<size_t>(GetParam())](got.data(), placed.data() + offset, count);
    ASSERT_EQ(got, want) << hash.name << ", " << count << " blocks at offset " << offset;
  }
};

TEST_P(BlockFunctions, EdgeCaseBlocksAgreeWithTheModel) {
  for (const Hash& hash : kHashes) {
    const std::vector<std::vector<uint32_t>> states = {
        std::vector<uint32_t>(hash.words, 0), std::vector<uint32_t>(hash.words, 0xffffffff),
        std::vector<uint32_t>(kSha256InitialState.begin(), kSha256InitialState.begin() + hash.words)};
    for (const uint8_t fill : {0x00, 0xff, 0x80, 0x01}) {
      for (const size_t count : {1u, 2u, 3u, 4u, 5u}) {
        for (const auto& state : states) {
          expect_agreement(hash, state, std::vector<uint8_t>(64 * count, fill), 0, count);
          // One bit set in the last word of the last block only.
          std::vector<uint8_t> one_bit(64 * count, fill);
          one_bit.back() ^= 0x01;
          expect_agreement(hash, state, one_bit, 3, count);
        }
      }
    }
  }
}

TEST_P(BlockFunctions, SeededRandomBlocksAgreeWithTheModel) {
  SeededDraws draws(SeededDraws::announce_seed(0x5ba11ce));
  for (int round = 0; round < 3000; ++round) {
    const Hash& hash = kHashes[round % 2];
    const size_t count = draws.between(1, 9);
    std::vector<uint8_t> bytes(64 * count);
    for (auto& b : bytes) b = static_cast<uint8_t>(draws.next());
    std::vector<uint32_t> state(hash.words);
    for (auto& w : state) w = static_cast<uint32_t>(draws.next());
    expect_agreement(hash, state, bytes, draws.below(16), count);
    if (HasFatalFailure()) return;
  }
}

TEST_P(BlockFunctions, BareSha256CompressIsTheBlockFunction) {
  SeededDraws draws(SeededDraws::announce_seed(0xc0113c7));
  for (int round = 0; round < 200; ++round) {
    std::array<uint8_t, 64> block{};
    for (auto& b : block) b = static_cast<uint8_t>(draws.next());
    std::array<uint32_t, 8> got{};
    for (auto& w : got) w = static_cast<uint32_t>(draws.next());
    std::array<uint32_t, 8> want = got;
    reference_sha256(want.data(), block.data(), 1);
    sha256_compress(got, block);
    ASSERT_EQ(got, want);
  }
}

// Every split of 0 to 6 blocks then 0 to 3 blocks (28 cases), each run at its
// own offset in its own buffer: pairs that start in the first place and end
// in the second, runs that end after either block of a pair, and either run
// empty.
TEST(Sha1VectorBlocksFromTwoPlaces, AgreeWithTheModelOverTheJoinedBlocks) {
  if (!sha_vector_schedule_supported()) GTEST_SKIP() << "this CPU lacks the vector_schedule path";
  SeededDraws draws(SeededDraws::announce_seed(0x7a11b10c));
  size_t checked = 0;
  for (size_t first = 0; first <= 6; ++first) {
    for (size_t second = 0; second <= 3; ++second) {
      std::vector<uint8_t> bytes(64 * (first + second));
      for (auto& b : bytes) b = static_cast<uint8_t>(draws.next());
      const size_t first_offset = draws.below(16), second_offset = draws.below(16);
      std::vector<uint8_t> first_place(first_offset + 64 * first), second_place(second_offset + 64 * second);
      std::copy_n(bytes.begin(), 64 * first, first_place.begin() + static_cast<ptrdiff_t>(first_offset));
      std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(64 * first), 64 * second,
                  second_place.begin() + static_cast<ptrdiff_t>(second_offset));
      std::vector<uint32_t> want(5);
      for (auto& w : want) w = static_cast<uint32_t>(draws.next());
      std::vector<uint32_t> got = want;
      reference_sha1(want.data(), bytes.data(), first + second);
      crypto_sha1_vector_blocks_then(got.data(), first_place.data() + first_offset, first,
                                     second_place.data() + second_offset, second);
      ASSERT_EQ(got, want) << first << " blocks then " << second;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 28u);
}

TAVRIN_ON_EACH_SHA_PATH(BlockFunctions);

}  // namespace
}  // namespace tavrin::crypto
