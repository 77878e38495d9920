// The AEAD nonces, built in registers, against the byte-by-byte construction
// they replaced: 0x0000, SSRC, ROC and sequence number (SRTP) or 0x0000, SSRC,
// 0x0000 and the 31-bit index (SRTCP), XORed with the salt. Edge values of
// every field and seeded random ones, with salts of every length up to 14.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "rtp/srtp/session_keys.hpp"
#include "rtp/srtp/transform_inputs.hpp"
#include "support/seeded_draws.hpp"

namespace tavrin::srtp {
namespace {

using test_support::SeededDraws;
using Nonce = std::array<uint8_t, 12>;

// Writes the low bytes of value with the most significant first: each step shifts by 8 * (bytes -
// 1 - i), so 0x8001 in 2 bytes gives 0x80, 0x01. bytes must not exceed 8, or the shift would pass
// the width of value.
void put_be(uint8_t* at, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

// The XOR starts at byte 0 and stops at the shorter of the two: a 5-byte salt leaves bytes 5 to 11
// as they were, and the last two bytes of a 14-byte salt have no effect.
Nonce salted(Nonce block, std::span<const uint8_t> salt) {
  for (size_t i = 0; i < block.size() && i < salt.size(); ++i) block[i] ^= salt[i];
  return block;
}

Nonce reference_srtp(std::span<const uint8_t> salt, uint32_t ssrc, uint32_t roc, uint16_t sequence) {
  Nonce block{};
  put_be(block.data() + 2, ssrc, 4);
  put_be(block.data() + 6, roc, 4);
  put_be(block.data() + 10, sequence, 2);
  return salted(block, salt);
}

Nonce reference_srtcp(std::span<const uint8_t> salt, uint32_t ssrc, uint32_t index) {
  Nonce block{};
  put_be(block.data() + 2, ssrc, 4);
  // The mask drops the top bit, so an index of 0xffffffff enters the nonce as 0x7fffffff. Bytes 6
  // and 7 keep their zeros until the salt is applied.
  put_be(block.data() + 8, index & 0x7fffffffu, 4);
  return salted(block, salt);
}

void expect_as_reference(std::span<const uint8_t> salt_bytes, uint32_t ssrc, uint32_t roc, uint16_t sequence,
                         uint32_t index) {
  SCOPED_TRACE(testing::Message() << "salt " << salt_bytes.size() << " ssrc " << ssrc << " roc " << roc << " seq "
                                  << sequence << " index " << index);
  const SessionSalt salt(salt_bytes);
  Nonce ours{};
  srtp_aead_nonce(salt, ssrc, roc, sequence, ours.data());
  EXPECT_EQ(ours, reference_srtp(salt_bytes, ssrc, roc, sequence));
  // ours still holds the SRTP nonce here, so the comparison also fails if the SRTCP builder leaves
  // one of the 12 bytes unwritten.
  srtcp_aead_nonce(salt, ssrc, index, ours.data());
  EXPECT_EQ(ours, reference_srtcp(salt_bytes, ssrc, index));
}

TEST(AeadNonce, AgreesWithTheBytewiseConstruction) {
  SeededDraws draws(SeededDraws::announce_seed(0x40ce12));
  for (size_t salt_length = 0; salt_length <= 14; ++salt_length) {
    std::vector<uint8_t> salt(salt_length);
    for (auto& b : salt) b = static_cast<uint8_t>(draws.next());
    for (const uint32_t wide : {0u, 1u, 0xffffu, 0x10000u, 0x7fffffffu, 0x80000000u, 0xffffffffu}) {
      for (const uint16_t sequence : {uint16_t{0}, uint16_t{0x8001}, uint16_t{0xffff}}) {
        expect_as_reference(salt, wide, wide, sequence, wide);
        // The call above gives SSRC, ROC and index one value, which would hide swapped fields.
        // Here they differ: wide = 0 gives SSRC 0xffffffff and ROC 0x5a5a5a5a.
        expect_as_reference(salt, ~wide, wide ^ 0x5a5a5a5au, sequence, ~wide);
      }
    }
  }
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> salt(draws.percent(80) ? 12 : draws.below(15));
    for (auto& b : salt) b = static_cast<uint8_t>(draws.next());
    expect_as_reference(salt, static_cast<uint32_t>(draws.next()), static_cast<uint32_t>(draws.next()),
                        static_cast<uint16_t>(draws.next()), static_cast<uint32_t>(draws.next()));
  }
}

}  // namespace
}  // namespace tavrin::srtp
