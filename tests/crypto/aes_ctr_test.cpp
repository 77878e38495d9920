// AesCtr against libcrypto's own AES counter mode (EVP_aes_*_ctr, one call per
// case): 128-, 192- and 256-bit keys, every length from 0 to 600 bytes and a
// few long ones that span many runs of the keystream, from counters whose
// low 64 bits carry into the high ones within the data and from the all-ones
// counter, which wraps to zero.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/aes.hpp"
#include "support/hex_bytes.hpp"

namespace tavrin::crypto {
namespace {

using testing::from_hex;
using testing::hex;

const EVP_CIPHER* evp_ctr(size_t key_size) {
  return key_size == 16 ? EVP_aes_128_ctr() : key_size == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
}

std::vector<uint8_t> evp_ctr_xor(std::span<const uint8_t> key, std::span<const uint8_t, 16> counter,
                                 std::vector<uint8_t> data) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(context, evp_ctr(key.size()), nullptr, key.data(), counter.data()), 1);
  int written = 0;
  if (!data.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(context, data.data(), &written, data.data(), static_cast<int>(data.size())), 1);
  }
  EXPECT_EQ(static_cast<size_t>(written), data.size());
  EVP_CIPHER_CTX_free(context);
  return data;
}

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

TEST(AesCtr, MatchesLibcryptoCounterMode) {
  std::mt19937 rng(20261221);
  std::vector<std::vector<uint8_t>> counters = {
      std::vector<uint8_t>(16, 0),
      from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),  // the counter of the NIST SP 800-38A CTR vectors
      from_hex("0000000000000000fffffffffffffff0"),  // the low half carries after 16 blocks
      from_hex("0123456789abcdeffffffffffffffffe"),  // ... after 2 blocks
      std::vector<uint8_t>(16, 0xff),           // wraps to zero after one block
  };
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 600; ++n) lengths.push_back(n);
  for (size_t n : {1023u, 4096u, 65537u}) lengths.push_back(n);

  size_t cases = 0;
  for (size_t key_size : {16u, 24u, 32u}) {
    const std::vector<uint8_t> key = random_bytes(rng, key_size);
    auto aes = AesCtr::create(key);
    ASSERT_TRUE(aes.has_value()) << key_size;
    for (const auto& counter_bytes : counters) {
      const std::span<const uint8_t, 16> counter(counter_bytes.data(), 16);
      for (size_t n : lengths) {
        const std::vector<uint8_t> data = random_bytes(rng, n);
        std::vector<uint8_t> ours = data;
        ASSERT_TRUE(aes->apply(counter, ours));
        ASSERT_EQ(ours, evp_ctr_xor(key, counter, data))
            << "key " << key_size << " counter " << hex(counter_bytes) << " length " << n;
        ++cases;
      }
    }
  }
  EXPECT_EQ(cases, 3u * 5u * 604u);
}

// The first block of the NIST SP 800-38A F.5.1 vector (CTR-AES128.Encrypt).
TEST(AesCtr, PublishedVector) {
  auto aes = AesCtr::create(from_hex("2b7e151628aed2a6abf7158809cf4f3c"));
  ASSERT_TRUE(aes.has_value());
  const std::vector<uint8_t> counter = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  std::vector<uint8_t> data = from_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  ASSERT_TRUE(aes->apply(std::span<const uint8_t, 16>(counter.data(), 16), data));
  EXPECT_EQ(data, from_hex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"));
}

TEST(AesCtr, RefusesKeysOfOtherLengths) {
  for (size_t size : {0u, 15u, 17u, 31u, 33u}) EXPECT_FALSE(AesCtr::create(std::vector<uint8_t>(size, 1))) << size;
  AesCtr unkeyed;
  const uint8_t counter[16] = {};
  std::vector<uint8_t> data(4, 0);
  EXPECT_FALSE(unkeyed.apply(counter, data));
}

}  // namespace
}  // namespace tavrin::crypto
