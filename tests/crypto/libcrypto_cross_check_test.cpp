// Every digest and HMAC against libcrypto's EVP on pseudo-random inputs of
// every length from 0 to 300 bytes and a few large ones, on each SHA path,
// whole and fed in uneven pieces.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/hmac.hpp"
#include "crypto/md5.hpp"
#include "crypto/sha1.hpp"
#include "crypto/sha256.hpp"
#include "crypto/sha512_256.hpp"
#include "support/hex_bytes.hpp"
#include "support/sha_path_fixture.hpp"

namespace tavrin::crypto {
namespace {

using testing::hex;

std::vector<uint8_t> evp_digest(const EVP_MD* md, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr), 1);
  out.resize(size);
  return out;
}

std::vector<uint8_t> evp_hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned size = 0;
  static const uint8_t kNoKey = 0;
  const uint8_t* key_bytes = key.empty() ? &kNoKey : key.data();
  EXPECT_NE(HMAC(md, key_bytes, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &size), nullptr);
  out.resize(size);
  return out;
}

std::vector<size_t> lengths_to_check() {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {1000u, 4095u, 4096u, 65537u, 1048579u}) lengths.push_back(n);
  return lengths;
}

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Feeds the data in pieces of pseudo-random sizes (0 to 150 bytes).
template <class State>
auto in_pieces(std::mt19937& rng, std::span<const uint8_t> data) {
  State state;
  size_t at = 0;
  while (at < data.size()) {
    const size_t n = std::min<size_t>(rng() % 151, data.size() - at);
    state.update(data.subspan(at, n));
    at += n;
  }
  return state.finish();
}

class AgainstLibcrypto : public testing::OnEachShaPath {};

TEST_P(AgainstLibcrypto, Digests) {
  std::mt19937 rng(20240601);
  for (const size_t n : lengths_to_check()) {
    SCOPED_TRACE("length " + std::to_string(n));
    const auto data = random_bytes(rng, n);
    const auto want_md5 = hex(evp_digest(EVP_md5(), data));
    const auto want_sha1 = hex(evp_digest(EVP_sha1(), data));
    const auto want_sha256 = hex(evp_digest(EVP_sha256(), data));
    const auto want_sha512_256 = hex(evp_digest(EVP_sha512_256(), data));
    ASSERT_EQ(hex(md5(data)), want_md5);
    ASSERT_EQ(hex(sha1(data)), want_sha1);
    ASSERT_EQ(hex(sha256(data)), want_sha256);
    ASSERT_EQ(hex(sha512_256(data)), want_sha512_256);
    ASSERT_EQ(hex(in_pieces<Md5State>(rng, data)), want_md5);
    ASSERT_EQ(hex(in_pieces<Sha1State>(rng, data)), want_sha1);
    ASSERT_EQ(hex(in_pieces<Sha256State>(rng, data)), want_sha256);
    ASSERT_EQ(hex(in_pieces<Sha512_256State>(rng, data)), want_sha512_256);
  }
}

TEST_P(AgainstLibcrypto, Hmacs) {
  std::mt19937 rng(7);
  for (const size_t n : lengths_to_check()) {
    SCOPED_TRACE("length " + std::to_string(n));
    const auto data = random_bytes(rng, n);
    const auto key = random_bytes(rng, rng() % 200);
    SCOPED_TRACE("key length " + std::to_string(key.size()));
    ASSERT_EQ(hex(hmac_sha1(key, data)), hex(evp_hmac(EVP_sha1(), key, data)));
    ASSERT_EQ(hex(hmac_sha256(key, data)), hex(evp_hmac(EVP_sha256(), key, data)));

    // The same through a prepared key and a streamed computation.
    const HmacSha256Key prepared(key);
    HmacSha256 computation = prepared.start();
    const size_t split = n == 0 ? 0 : rng() % n;
    computation.update(std::span<const uint8_t>(data).first(split));
    computation.update(std::span<const uint8_t>(data).subspan(split));
    ASSERT_EQ(hex(computation.finish()), hex(evp_hmac(EVP_sha256(), key, data)));

    // SHA-1 streamed, and given as two pieces apart.
    const auto want_sha1 = hex(evp_hmac(EVP_sha1(), key, data));
    const HmacSha1Key prepared_sha1(key);
    HmacSha1 sha1_computation = prepared_sha1.start();
    sha1_computation.update(std::span<const uint8_t>(data).first(split));
    sha1_computation.update(std::span<const uint8_t>(data).subspan(split));
    ASSERT_EQ(hex(sha1_computation.finish()), want_sha1);
    ASSERT_EQ(hex(prepared_sha1.mac(std::span<const uint8_t>(data).first(split),
                                    std::span<const uint8_t>(data).subspan(split))),
              want_sha1);
    ASSERT_EQ(hex(prepared_sha1.mac(data)), want_sha1);
    // And in its two halves.
    ASSERT_EQ(hex(prepared_sha1.outer(prepared_sha1.inner(std::span<const uint8_t>(data).first(split),
                                                          std::span<const uint8_t>(data).subspan(split)))),
              want_sha1);
  }
}

// A prepared HMAC-SHA1 key over two pieces: messages of 0 to 140 bytes split
// at every point, so that each piece and the padding meet every block
// boundary (the padding takes a second block past 55 bytes in the last).
TEST_P(AgainstLibcrypto, Sha1MacOfTwoPiecesAtEverySplit) {
  std::mt19937 rng(11);
  const auto key = random_bytes(rng, 22);
  const HmacSha1Key prepared(key);
  size_t checked = 0;
  for (size_t n = 0; n <= 140; ++n) {
    const auto data = random_bytes(rng, n);
    const auto want = hex(evp_hmac(EVP_sha1(), key, data));
    for (size_t split = 0; split <= n; ++split) {
      SCOPED_TRACE("length " + std::to_string(n) + " split at " + std::to_string(split));
      ASSERT_EQ(hex(prepared.mac(std::span<const uint8_t>(data).first(split),
                                 std::span<const uint8_t>(data).subspan(split))),
                want);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 141u * 142u / 2u);
}

// Two MACs computed side by side: a first message of 0 to 140 bytes split at
// every point, beside a second one whose length (0 to 199 bytes) and split
// vary with it, so that either may be the longer by any number of blocks and
// each lane's pieces meet every block boundary; each pair also with its
// hooks.
TEST_P(AgainstLibcrypto, Sha1MacPairsAtEverySplit) {
  std::mt19937 rng(13);
  const auto key = random_bytes(rng, 22);
  const HmacSha1Key prepared(key);
  size_t checked = 0, first_longer = 0, second_longer = 0;
  for (size_t n = 0; n <= 140; ++n) {
    const auto data = random_bytes(rng, n);
    const auto want = hex(evp_hmac(EVP_sha1(), key, data));
    for (size_t split = 0; split <= n; ++split) {
      const auto other = random_bytes(rng, rng() % 200);
      const size_t other_split = rng() % (other.size() + 1);
      SCOPED_TRACE("length " + std::to_string(n) + " split at " + std::to_string(split) + " beside length " +
                   std::to_string(other.size()) + " split at " + std::to_string(other_split));
      const auto macs = prepared.mac_pair(std::span<const uint8_t>(data).first(split),
                                          std::span<const uint8_t>(data).subspan(split),
                                          std::span<const uint8_t>(other).first(other_split),
                                          std::span<const uint8_t>(other).subspan(other_split));
      ASSERT_EQ(hex(macs.first), want);
      ASSERT_EQ(hex(macs.second), hex(evp_hmac(EVP_sha1(), key, other)));
      // With the hooks: the same MACs, the work alongside called once before
      // the second MAC is handed out, and that one as returned.
      struct Calls {
        std::string order;
        Sha1Digest second{};
      } calls;
      const auto hooked = prepared.mac_pair(
          std::span<const uint8_t>(data).first(split), std::span<const uint8_t>(data).subspan(split),
          std::span<const uint8_t>(other).first(other_split), std::span<const uint8_t>(other).subspan(other_split),
          [](void* context, const Sha1Digest& mac) {
            static_cast<Calls*>(context)->order += "second ";
            static_cast<Calls*>(context)->second = mac;
          },
          &calls, [](void* context) { static_cast<Calls*>(context)->order += "alongside "; });
      ASSERT_EQ(hooked.first, macs.first);
      ASSERT_EQ(hooked.second, macs.second);
      ASSERT_EQ(calls.order, "alongside second ");
      ASSERT_EQ(calls.second, macs.second);
      ++checked;
      if ((n + 8) / 64 > (other.size() + 8) / 64) ++first_longer;
      if ((n + 8) / 64 < (other.size() + 8) / 64) ++second_longer;
    }
  }
  EXPECT_EQ(checked, 141u * 142u / 2u);
  EXPECT_GT(first_longer, 1000u);
  EXPECT_GT(second_longer, 1000u);
}

TAVRIN_ON_EACH_SHA_PATH(AgainstLibcrypto);

}  // namespace
}  // namespace tavrin::crypto
