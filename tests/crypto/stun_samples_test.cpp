// The sample messages of RFC 5769: their FINGERPRINT is the CRC-32 of the
// message up to that attribute XOR 0x5354554E, and their MESSAGE-INTEGRITY is
// the HMAC-SHA1 of the message up to that attribute, with the header's length
// counting through it, under the short-term password or the long-term key
// MD5(username ":" realm ":" password).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crypto/crc32.hpp"
#include "crypto/hmac.hpp"
#include "crypto/md5.hpp"
#include "support/hex_bytes.hpp"
#include "support/sha_path_fixture.hpp"

namespace tavrin::crypto {
namespace {

using testing::bytes_of;
using testing::from_hex;
using testing::hex;

struct Sample {
  const char* name;
  std::string_view message_hex;
  std::vector<uint8_t> key;
};

constexpr std::string_view kRequest =
    "000100582112a442b7e7a701bc34d686fa87dfae"
    "802200105354554e207465737420636c69656e74"
    "002400046e0001ff"
    "80290008932ff9b151263b36"
    "000600096576746a3a68367659202020"
    "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
    "80280004e57a3bcf";

constexpr std::string_view kIpv4Response =
    "0101003c2112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000080001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96";

constexpr std::string_view kIpv6Response =
    "010100482112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
    "00080014a382954e4be67bf11784c97c8292c275bfe3ed41"
    "80280004c8fb0b4c";

constexpr std::string_view kLongTermRequest =
    "000100602112a44278ad3433c6ad72c029da412e"
    "00060012e3839ee38388e383aae38383e382afe382b90000"
    "0015001c662f2f3439396b39353464364f4c33346f4c39465354767936347341"
    "0014000b6578616d706c652e6f726700"
    "00080014f67024656dd64a3e02b8e0712e85c9a28ca89666";

// Offset of the first attribute of the given type, walking the attribute list.
std::optional<size_t> find_attribute(const std::vector<uint8_t>& message, uint16_t type) {
  size_t at = 20;
  while (at + 4 <= message.size()) {
    const uint16_t t = static_cast<uint16_t>(message[at] << 8 | message[at + 1]);
    const size_t length = static_cast<size_t>(message[at + 2] << 8 | message[at + 3]);
    if (t == type) return at;
    at += 4 + ((length + 3) & ~size_t{3});
  }
  return std::nullopt;
}

std::vector<uint8_t> long_term_key() {
  Md5State state;
  state.update(from_hex("e3839ee38388e383aae38383e382afe382b9"));  // the username, in UTF-8
  state.update(":example.org:TheMatrIX");
  const Md5Digest key = state.finish();
  return {key.begin(), key.end()};
}

class StunSamples : public testing::OnEachShaPath {};

TEST_P(StunSamples, FingerprintIsTheCrcOfTheMessage) {
  for (const auto hex_text : {kRequest, kIpv4Response, kIpv6Response}) {
    const auto message = from_hex(hex_text);
    const auto at = find_attribute(message, 0x8028);
    ASSERT_TRUE(at.has_value());
    const uint32_t carried = static_cast<uint32_t>(message[*at + 4]) << 24 | message[*at + 5] << 16 |
                             message[*at + 6] << 8 | message[*at + 7];
    EXPECT_EQ(crc32(std::span<const uint8_t>(message).first(*at)) ^ 0x5354554eu, carried) << hex(message);
  }
}

TEST_P(StunSamples, MessageIntegrityIsTheHmacOfTheMessage) {
  const auto password_bytes = bytes_of("VOkJxbRl1RmTxUk/WvJxBt");
  const std::vector<uint8_t> password(password_bytes.begin(), password_bytes.end());
  const Sample samples[] = {
      {"request", kRequest, password},
      {"IPv4 response", kIpv4Response, password},
      {"IPv6 response", kIpv6Response, password},
      {"long-term request", kLongTermRequest, long_term_key()},
  };
  for (const auto& sample : samples) {
    SCOPED_TRACE(sample.name);
    auto message = from_hex(sample.message_hex);
    const auto at = find_attribute(message, 0x0008);
    ASSERT_TRUE(at.has_value());
    // The header's length as if MESSAGE-INTEGRITY were the last attribute,
    // fed without copying the message: the adjusted header, then the rest.
    const size_t adjusted = *at + 24 - 20;
    uint8_t header[4] = {message[0], message[1], static_cast<uint8_t>(adjusted >> 8), static_cast<uint8_t>(adjusted)};
    HmacSha1 computation = HmacSha1Key(sample.key).start();
    computation.update(header);
    computation.update(std::span<const uint8_t>(message).subspan(4, *at - 4));
    const Sha1Digest mac = computation.finish();
    EXPECT_EQ(hex(mac), hex(std::span<const uint8_t>(message).subspan(*at + 4, 20)));
  }
}

TAVRIN_ON_EACH_SHA_PATH(StunSamples);

}  // namespace
}  // namespace tavrin::crypto
