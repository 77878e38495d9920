// AES-GCM under one key, reused message after message: a sequence of seals,
// opens and refused opens that changes direction at every kind of step, each
// message under its own nonce, every result compared with libcrypto's EVP run
// on a fresh context per message. 64 steps per key size, 0 to 200 bytes; a
// second sequence gives the additional data in two pieces and counts the
// steps that repeat the kind before them (the reused context's shortest path,
// where an open hands its expected tag over with the nonce).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "crypto/aes_gcm.hpp"

namespace tavrin::crypto {
namespace {

struct Sealed {
  std::vector<uint8_t> data;
  std::vector<uint8_t> tag;
};

// One message on a context of its own: the reference.
Sealed evp_seal(std::span<const uint8_t> key, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                std::span<const uint8_t> plain) {
  Sealed out{std::vector<uint8_t>(plain.size() + 16), std::vector<uint8_t>(kGcmTagSize)};
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  int written = 0;
  int total = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(context, cipher, nullptr, key.data(), nonce.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(context, nullptr, &written, aad.data(), static_cast<int>(aad.size())), 1);
  EXPECT_EQ(EVP_EncryptUpdate(context, out.data.data(), &written, plain.data(), static_cast<int>(plain.size())), 1);
  total = written;
  EXPECT_EQ(EVP_EncryptFinal_ex(context, out.data.data() + total, &written), 1);
  total += written;
  out.data.resize(static_cast<size_t>(total));
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.tag.data()), 1);
  EVP_CIPHER_CTX_free(context);
  return out;
}

// The sequence from `seed`; `split_aad` cuts each message's additional data
// in two at a random point.
void run_sequence(unsigned seed, bool split_aad) {
  std::mt19937 rng(seed);
  const auto bytes = [&](size_t n) {
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
  };
  for (const size_t key_size : {16u, 32u}) {
    SCOPED_TRACE(key_size);
    const auto key = bytes(key_size);
    auto gcm = AesGcm::create(key, 4096);
    ASSERT_TRUE(gcm.has_value());
    size_t seals = 0, opens = 0, refused = 0;
    size_t repeats[3] = {};
    unsigned last_kind = 3;
    for (int step = 0; step < 64; ++step) {
      SCOPED_TRACE(step);
      const auto nonce = bytes(kGcmNonceSize);
      const auto aad = bytes(rng() % 24);
      const auto plain = bytes(rng() % 201);
      const Sealed expected = evp_seal(key, nonce, aad, plain);
      const size_t cut = split_aad ? rng() % (aad.size() + 1) : aad.size();
      const std::span<const uint8_t> aad_views[] = {std::span(aad).first(cut), std::span(aad).subspan(cut)};
      const std::span<const std::span<const uint8_t>> aad_parts(aad_views, split_aad ? 2 : 1);
      const std::span<const uint8_t, kGcmNonceSize> nonce_view(nonce.data(), kGcmNonceSize);
      const unsigned kind = rng() % 3;
      repeats[kind] += kind == last_kind;
      last_kind = kind;
      switch (kind) {
        case 0: {  // seal
          auto data = plain;
          std::vector<uint8_t> tag(kGcmTagSize);
          ASSERT_TRUE(gcm->seal(nonce_view, aad_parts, data, std::span<uint8_t, kGcmTagSize>(tag.data(), kGcmTagSize)));
          EXPECT_EQ(data, expected.data);
          EXPECT_EQ(tag, expected.tag);
          ++seals;
          break;
        }
        case 1: {  // open
          auto data = expected.data;
          ASSERT_TRUE(gcm->open(nonce_view, aad_parts, data,
                                std::span<const uint8_t, kGcmTagSize>(expected.tag.data(), kGcmTagSize)));
          EXPECT_EQ(data, plain);
          ++opens;
          break;
        }
        default: {  // a refused open leaves the ciphertext as it was
          auto data = expected.data;
          auto tag = expected.tag;
          tag[rng() % kGcmTagSize] ^= 1;
          EXPECT_FALSE(gcm->open(nonce_view, aad_parts, data, std::span<const uint8_t, kGcmTagSize>(tag.data(), kGcmTagSize)));
          EXPECT_EQ(data, expected.data);
          ++refused;
          break;
        }
      }
    }
    EXPECT_EQ(seals + opens + refused, 64u);
    EXPECT_GT(seals, 10u);
    EXPECT_GT(opens, 10u);
    EXPECT_GT(refused, 10u);
    if (split_aad) {
      for (const size_t repeated : repeats) EXPECT_GT(repeated, 2u);
    }
  }
}

TEST(AesGcm, ReusedKeyMatchesFreshContextsAcrossDirections) { run_sequence(29, false); }

TEST(AesGcm, ReusedKeyMatchesFreshContextsWithSplitDataAndRepeatedSteps) { run_sequence(31, true); }

}  // namespace
}  // namespace tavrin::crypto
