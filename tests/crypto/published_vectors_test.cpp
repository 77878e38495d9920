// The digests against the published examples of their standards: RFC 1321
// for MD5, FIPS 180 for SHA-1, SHA-256 and SHA-512/256 (the SHA ones on each
// block-function path), and the ISO-HDLC check value for CRC-32.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "crypto/crc32.hpp"
#include "crypto/hex.hpp"
#include "crypto/md5.hpp"
#include "crypto/sha1.hpp"
#include "crypto/sha256.hpp"
#include "crypto/sha512_256.hpp"
#include "support/hex_bytes.hpp"
#include "support/sha_path_fixture.hpp"

namespace tavrin::crypto {
namespace {

using testing::bytes_of;
using testing::hex;

struct Vector {
  std::string message;
  std::string_view digest;
};

const std::string kFips448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string kFips896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
    "nopqrstu";
const std::string kMillionA(1000000, 'a');

// Feeds the message in uneven pieces, so that buffered and direct blocks mix.
template <class State>
auto digest_in_pieces(const std::string& message) {
  State state;
  size_t at = 0;
  for (size_t piece = 1; at < message.size(); piece = piece * 3 + 1) {
    const size_t n = std::min(piece % 1000, message.size() - at);
    state.update(std::string_view(message).substr(at, n));
    at += n;
  }
  return state.finish();
}

TEST(Md5, Rfc1321TestSuite) {
  const Vector vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.message);
    EXPECT_EQ(hex(md5(v.message)), v.digest);
    EXPECT_EQ(hex(digest_in_pieces<Md5State>(v.message)), v.digest);
  }
}

class Sha1Vectors : public testing::OnEachShaPath {};
class Sha256Vectors : public testing::OnEachShaPath {};

TEST_P(Sha1Vectors, Fips180Examples) {
  const Vector vectors[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {kFips448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {kFips896, "a49b2446a02c645bf419f995b67091253a04a259"},
      {kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.message.substr(0, 16) + " (" + std::to_string(v.message.size()) + " bytes)");
    EXPECT_EQ(hex(sha1(v.message)), v.digest);
    EXPECT_EQ(hex(digest_in_pieces<Sha1State>(v.message)), v.digest);
  }
}

TEST_P(Sha256Vectors, Fips180Examples) {
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kFips448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {kFips896, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.message.substr(0, 16) + " (" + std::to_string(v.message.size()) + " bytes)");
    EXPECT_EQ(hex(sha256(v.message)), v.digest);
    EXPECT_EQ(hex(digest_in_pieces<Sha256State>(v.message)), v.digest);
  }
}

// The bare block function, padded by hand, gives the digest of "abc".
TEST_P(Sha256Vectors, BlockFunctionOnAHandPaddedBlock) {
  std::array<uint8_t, 64> block{};
  block[0] = 'a';
  block[1] = 'b';
  block[2] = 'c';
  block[3] = 0x80;
  block[63] = 24;  // length in bits
  std::array<uint32_t, 8> state = kSha256InitialState;
  sha256_compress(state, block);
  EXPECT_EQ(state[0], 0xba7816bfu);
  EXPECT_EQ(state[7], 0xf20015adu);
}

TAVRIN_ON_EACH_SHA_PATH(Sha1Vectors);
TAVRIN_ON_EACH_SHA_PATH(Sha256Vectors);

TEST(Sha512_256, Fips180Examples) {
  const Vector vectors[] = {
      {"", "c672b8d1ef56ed28ab87c3622c5114069bdd3ad7b8f9737498d0c01ecef0967a"},
      {"abc", "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
      {kFips896, "3928e184fb8690f840da3988121d31be65cb9d3ef83ee6146feac861e19b563a"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.message.substr(0, 16));
    EXPECT_EQ(hex(sha512_256(v.message)), v.digest);
    EXPECT_EQ(hex(digest_in_pieces<Sha512_256State>(v.message)), v.digest);
  }
}

// A finished state starts over: it hashes the next message as a fresh one.
TEST(DigestState, FinishStartsOver) {
  Sha256State sha;
  sha.update("some secret");
  (void)sha.finish();
  sha.update("abc");
  EXPECT_EQ(sha.finish(), sha256("abc"));

  Md5State md;
  md.update("some secret");
  (void)md.finish();
  md.update("abc");
  EXPECT_EQ(md.finish(), md5("abc"));

  Sha512_256State wide;
  wide.update(std::string(200, 'x'));
  (void)wide.finish();
  EXPECT_EQ(wide.finish(), sha512_256(""));
}

// A copied state forks the computation: both halves go on independently.
TEST(DigestState, CopyForksAComputation) {
  Sha1State prefix;
  prefix.update("abcdbcdecdefdefgefghfghighijhijk");
  Sha1State fork = prefix;
  prefix.update("ijkljklmklmnlmnomnopnopq");
  fork.update("xyz");
  EXPECT_EQ(prefix.finish(), sha1(kFips448));
  EXPECT_EQ(fork.finish(), sha1("abcdbcdecdefdefgefghfghighijhijkxyz"));
}

// Each CRC-32 case runs on the table path and on the carry-less one (skipped
// where the CPU lacks it); the path in force before is restored afterwards.
class Crc32 : public ::testing::TestWithParam<Crc32Path> {
 protected:
  void SetUp() override {
    previous_ = crc32_path();
    if (!set_crc32_path(GetParam())) GTEST_SKIP() << "this CPU lacks the " << crc32_path_name(GetParam()) << " path";
    ASSERT_EQ(crc32_path(), GetParam());
  }
  void TearDown() override { set_crc32_path(previous_); }

 private:
  Crc32Path previous_ = Crc32Path::Table;
};

TEST_P(Crc32, CheckValueAndPieces) {
  EXPECT_EQ(crc32("123456789"), 0xcbf43926u);
  EXPECT_EQ(crc32(""), 0u);
  uint32_t reg = kCrc32Start;
  reg = crc32_update(reg, bytes_of("1234"));
  reg = crc32_update(reg, bytes_of(""));
  reg = crc32_update(reg, bytes_of("56789"));
  EXPECT_EQ(crc32_finish(reg), 0xcbf43926u);
}

// The CRC shifted out bit by bit, as the polynomial division defines it: the
// model the table-driven code must match for every length (the eight-byte
// steps and every tail) and every split into pieces.
uint32_t crc32_bitwise(std::span<const uint8_t> data) {
  uint32_t reg = 0xffffffff;
  for (const uint8_t byte : data) {
    reg ^= byte;
    for (int bit = 0; bit < 8; ++bit) reg = (reg >> 1) ^ (0xedb88320u & (0u - (reg & 1)));
  }
  return ~reg;
}

TEST_P(Crc32, AgreesWithTheBitwiseModel) {
  std::vector<uint8_t> data(300);
  uint32_t x = 0x9e3779b9;
  for (auto& b : data) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  const std::span<const uint8_t> all(data);
  for (size_t length = 0; length <= all.size(); ++length) {
    const auto message = all.first(length);
    const uint32_t expected = crc32_bitwise(message);
    ASSERT_EQ(crc32(message), expected) << length;
    for (const size_t split : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, length / 2}) {
      if (split > length) continue;
      uint32_t reg = crc32_update(kCrc32Start, message.first(split));
      reg = crc32_update(reg, message.subspan(split));
      ASSERT_EQ(crc32_finish(reg), expected) << length << " split at " << split;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Crc32, ::testing::Values(Crc32Path::Table, Crc32Path::CarrylessMultiply),
                         [](const ::testing::TestParamInfo<Crc32Path>& info) {
                           return std::string(crc32_path_name(info.param));
                         });

TEST(LowerHex, DigitsAndBufferLimits) {
  const uint8_t bytes[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(to_lower_hex(bytes), "00abff");
  EXPECT_EQ(to_lower_hex({}), "");

  char out[5] = {'.', '.', '.', '.', '.'};
  // Room for two whole bytes only: four digits, the fifth character untouched.
  EXPECT_EQ(write_lower_hex(bytes, out), 4u);
  EXPECT_EQ(std::string_view(out, 5), "00ab.");
}

}  // namespace
}  // namespace tavrin::crypto
