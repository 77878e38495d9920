// DER writers: minimal lengths and integers, the two time forms around 2050,
// and the fixed encodings of the algorithm, name and public key elements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/support/hex_bytes.hpp"
#include "dtls/der_writer.hpp"

namespace tavrin::dtls {
namespace {

using crypto::testing::from_hex;
using crypto::testing::hex;

TEST(DerWriter, LengthsAndIntegersAreMinimal) {
  struct Case {
    size_t content_size;
    const char* header;
  };
  for (const Case c : {Case{0, "0400"}, Case{127, "047f"}, Case{128, "048180"}, Case{200, "0481c8"},
                       Case{300, "0482012c"}, Case{65536, "0483010000"}}) {
    SCOPED_TRACE(c.content_size);
    std::vector<uint8_t> out;
    ASSERT_TRUE(der_write_tlv(out, 0x04, std::vector<uint8_t>(c.content_size, 0xAA)).has_value());
    EXPECT_EQ(hex(std::span(out).first(std::string(c.header).size() / 2)), c.header);
    EXPECT_EQ(out.size(), std::string(c.header).size() / 2 + c.content_size);
  }
  struct IntegerCase {
    const char* magnitude;
    const char* der;
  };
  for (const IntegerCase c : {IntegerCase{"", "020100"}, IntegerCase{"00000000000000000000000000000000", "020100"},
                              IntegerCase{"8000", "0203008000"}, IntegerCase{"00007f", "02017f"},
                              IntegerCase{"0080", "02020080"}}) {
    SCOPED_TRACE(c.magnitude);
    std::vector<uint8_t> out;
    ASSERT_TRUE(der_write_integer(out, from_hex(c.magnitude)).has_value());
    EXPECT_EQ(hex(out), c.der);
  }
}

TEST(DerWriter, TimesSwitchToGeneralizedTimeIn2050AndStopAfter9999) {
  struct Case {
    uint64_t seconds;
    uint8_t tag;
    const char* text;
  };
  for (const Case c : {Case{0, 0x17, "700101000000Z"}, Case{951782400, 0x17, "000229000000Z"},
                       Case{2524607999, 0x17, "491231235959Z"}, Case{2524608000, 0x18, "20500101000000Z"},
                       Case{253402300799, 0x18, "99991231235959Z"}}) {
    SCOPED_TRACE(c.seconds);
    std::vector<uint8_t> out;
    ASSERT_TRUE(der_write_time(out, c.seconds).has_value());
    ASSERT_EQ(out.size(), 2 + std::string(c.text).size());
    EXPECT_EQ(out[0], c.tag);
    EXPECT_EQ(std::string(out.begin() + 2, out.end()), c.text);
  }
  std::vector<uint8_t> out = {0x01};
  EXPECT_EQ(der_write_time(out, 253402300800).error(), DtlsError::TimeOutOfRange);
  EXPECT_EQ(der_write_validity(out, 0, 253402300800).error(), DtlsError::TimeOutOfRange);
  EXPECT_EQ(out, std::vector<uint8_t>{0x01});  // left as it was
}

TEST(DerWriter, FixedElements) {
  std::vector<uint8_t> out;
  der_write_ecdsa_sha256_algorithm(out);
  EXPECT_EQ(hex(out), "300a06082a8648ce3d040302");
  out.clear();
  ASSERT_TRUE(der_write_name(out, "ab").has_value());
  EXPECT_EQ(hex(out), "300d310b300906035504030c026162");
  out.clear();
  ASSERT_TRUE(der_write_bit_string(out, from_hex("0102")).has_value());
  EXPECT_EQ(hex(out), "0303000102");
  out.clear();
  std::array<uint8_t, 65> point{};
  point[0] = 0x04;
  point[64] = 0x07;
  ec_public_key_info(out, point);
  ASSERT_EQ(out.size(), 91u);
  EXPECT_EQ(hex(std::span(out).first(27)), "3059301306072a8648ce3d020106082a8648ce3d030107034200" "04");
  EXPECT_EQ(out.back(), 0x07);
}

}  // namespace
}  // namespace tavrin::dtls
