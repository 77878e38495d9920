// HMAC-SHA1 against RFC 2202 and HMAC-SHA256 against RFC 4231 on each SHA
// path, and the behaviour of prepared keys: reuse, copies, streaming, and the
// key-length rules of RFC 2104.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hmac.hpp"
#include "support/hex_bytes.hpp"
#include "support/sha_path_fixture.hpp"

namespace tavrin::crypto {
namespace {

using testing::bytes_of;
using testing::from_hex;
using testing::hex;

struct MacVector {
  std::vector<uint8_t> key;
  std::vector<uint8_t> data;
  std::string_view mac;  // may be truncated, as the RFC gives it
};

std::vector<uint8_t> repeat(uint8_t byte, size_t n) { return std::vector<uint8_t>(n, byte); }
std::vector<uint8_t> text(std::string_view t) { return {t.begin(), t.end()}; }
std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 1; i <= n; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}

class HmacVectors : public testing::OnEachShaPath {};

TEST_P(HmacVectors, Rfc2202ForSha1) {
  const MacVector vectors[] = {
      {repeat(0x0b, 20), text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {text("Jefe"), text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {repeat(0xaa, 20), repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {counting(25), repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {repeat(0x0c, 20), text("Test With Truncation"), "4c1a03424b55e07fe7f27be1"},
      {repeat(0xaa, 80), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {repeat(0xaa, 80), text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  int n = 0;
  for (const auto& v : vectors) {
    SCOPED_TRACE("RFC 2202 case " + std::to_string(++n));
    EXPECT_EQ(hex(hmac_sha1(v.key, v.data)).substr(0, v.mac.size()), v.mac);
  }
}

TEST_P(HmacVectors, Rfc4231ForSha256) {
  const MacVector vectors[] = {
      {repeat(0x0b, 20), text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeat(0xaa, 20), repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {counting(25), repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeat(0x0c, 20), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {repeat(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeat(0xaa, 131),
       text("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
            "be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  int n = 0;
  for (const auto& v : vectors) {
    SCOPED_TRACE("RFC 4231 case " + std::to_string(++n));
    EXPECT_EQ(hex(hmac_sha256(v.key, v.data)).substr(0, v.mac.size()), v.mac);
  }
}

TAVRIN_ON_EACH_SHA_PATH(HmacVectors);

// A prepared key serves any number of messages, in any order, whole or in
// pieces, and a copy of it serves the same.
TEST(HmacKey, PreparedKeyIsReusable) {
  const HmacSha1Key key(std::string_view("Jefe"));
  const auto expected = from_hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  const auto message = bytes_of("what do ya want for nothing?");

  EXPECT_EQ(hex(key.mac(message)), hex(expected));
  EXPECT_EQ(hex(key.mac(bytes_of("another packet"))), hex(hmac_sha1(bytes_of("Jefe"), bytes_of("another packet"))));
  EXPECT_EQ(hex(key.mac(message)), hex(expected));

  HmacSha1 pieces = key.start();
  pieces.update("what do ya ");
  pieces.update(bytes_of(""));
  pieces.update("want for nothing?");
  EXPECT_EQ(hex(pieces.finish()), hex(expected));

  const HmacSha1Key copy = key;
  EXPECT_EQ(hex(copy.mac(message)), hex(expected));

  const HmacSha256Key key256(std::string_view("Jefe"));
  HmacSha256 streamed = key256.start();
  streamed.update("what do ya want ");
  streamed.update("for nothing?");
  EXPECT_EQ(hex(streamed.finish()), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// RFC 2104: a key longer than the block is replaced by its digest, a key of
// exactly one block is used as it is, and a short key is padded with zeros
// (so the empty key is a block of zeros).
TEST(HmacKey, KeyLengthRules) {
  const auto message = bytes_of("message");
  const auto long_key = repeat(0x5a, 65);
  const auto block_key = repeat(0x5a, 64);

  const Sha1Digest long_key_sha1 = sha1(long_key);
  EXPECT_EQ(hmac_sha1(long_key, message), hmac_sha1(long_key_sha1, message));
  const Sha256Digest long_key_sha256 = sha256(long_key);
  EXPECT_EQ(hmac_sha256(long_key, message), hmac_sha256(long_key_sha256, message));

  EXPECT_NE(hmac_sha1(block_key, message), hmac_sha1(sha1(block_key), message));
  EXPECT_NE(hmac_sha256(block_key, message), hmac_sha256(sha256(block_key), message));

  EXPECT_EQ(hmac_sha1({}, message), hmac_sha1(repeat(0, 64), message));
  EXPECT_EQ(hmac_sha256({}, message), hmac_sha256(repeat(0, 17), message));
}

}  // namespace
}  // namespace tavrin::crypto
