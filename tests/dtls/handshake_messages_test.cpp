// Handshake message bodies and hello extensions: every refusal of the body
// parsers in one table (the rule each byte string breaks), round trips of
// every message the handshake writes, the client's exact extension offer,
// and the cookie's coverage.
#include <gtest/gtest.h>

#include "crypto/support/hex_bytes.hpp"
#include "dtls/handshake_messages.hpp"

namespace tavrin::dtls {
namespace {

using crypto::testing::from_hex;
using crypto::testing::hex;

// The argument is one byte as two hex digits, so repeat("11", 32) gives 64 characters that
// from_hex turns into 32 bytes.
std::string repeat(const char* byte, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += byte;
  return out;
}

// A ClientHello up to its compression methods: version, random, empty
// session_id, empty cookie, one suite, method 0.
const std::string kHelloFixed = "FEFD" + repeat("11", 32) + "00" + "00" + "0002C02B" + "0100";

// The body is given without its handshake header; type selects the parser, and the same bytes can
// be good for one type and bad for another.
struct ParseCase {
  const char* name;
  uint8_t type;
  std::string body_hex;
  std::optional<DtlsError> error;  // nothing: parses
};

TEST(HandshakeMessages, ParsersRefuseEachBrokenRule) {
  // Length prefixes in the rows are exact unless the row is about them. In "use_srtp with empty
  // MKI" the block length 0009 covers a 4-byte extension header and 5 bytes of body: a 2-byte list
  // length, profile 0001 and MKI length 00. The two rows with suite length 3 fix the order of
  // checks: with all three bytes there the odd length is BadLength, with only one there the result
  // is Truncated. When adding a row, recount each enclosing length, or it will fail for another
  // rule than the one it names.
  const std::vector<ParseCase> cases = {
      {"ClientHello of 34 bytes", 1, "FEFD" + repeat("11", 32), DtlsError::Truncated},
      {"ClientHello of 35 bytes, no cookie length", 1, "FEFD" + repeat("11", 32) + "00", DtlsError::Truncated},
      {"ClientHello session_id of 33", 1, "FEFD" + repeat("11", 32) + "21" + repeat("00", 40), DtlsError::BadLength},
      {"ClientHello suite length 3 with bytes", 1, "FEFD" + repeat("11", 32) + "0000" + "0003C02B00" + "0100",
       DtlsError::BadLength},
      {"ClientHello suite length 3 cut short", 1, "FEFD" + repeat("11", 32) + "0000" + "0003C0", DtlsError::Truncated},
      {"ClientHello suite length 0", 1, "FEFD" + repeat("11", 32) + "0000" + "0000" + "0100", DtlsError::BadLength},
      {"ClientHello no compression methods", 1, "FEFD" + repeat("11", 32) + "0000" + "0002C02B" + "00",
       DtlsError::BadLength},
      {"ClientHello ending after its methods", 1, kHelloFixed, std::nullopt},
      {"ClientHello with an empty extension block", 1, kHelloFixed + "0000", std::nullopt},
      {"ClientHello with one stray byte", 1, kHelloFixed + "00", DtlsError::Truncated},
      {"ClientHello bytes after the block", 1, kHelloFixed + "0000" + "00", DtlsError::TrailingBytes},
      {"supported_groups twice", 1, kHelloFixed + "0010" + "000A000400020017" + "000A000400020017",
       DtlsError::DuplicateExtension},
      {"unknown type twice", 1, kHelloFixed + "0008" + "12340000" + "12340000", DtlsError::DuplicateExtension},
      {"extended_master_secret with a body", 1, kHelloFixed + "0005" + "0017000100", DtlsError::BadLength},
      {"use_srtp without MKI length", 1, kHelloFixed + "0008" + "000E000400020001", DtlsError::Truncated},
      {"use_srtp with empty MKI", 1, kHelloFixed + "0009" + "000E00050002000100", std::nullopt},
      {"use_srtp odd profile list", 1, kHelloFixed + "000A" + "000E0006000300010000", DtlsError::BadLength},
      {"ec_point_formats empty list", 1, kHelloFixed + "0005" + "000B000100", DtlsError::BadLength},
      {"renegotiation_info with no body", 1, kHelloFixed + "0004" + "FF010000", DtlsError::Truncated},
      {"extension body past the block", 1, kHelloFixed + "0004" + "000A0004", DtlsError::Truncated},
      {"ServerHello of 34 bytes", 2, "FEFD" + repeat("22", 32), DtlsError::Truncated},
      {"ServerHello without suite and method", 2, "FEFD" + repeat("22", 32) + "00" + "C0", DtlsError::Truncated},
      {"ServerHello without extensions", 2, "FEFD" + repeat("22", 32) + "00C02B00", std::nullopt},
      {"HelloVerifyRequest empty cookie", 3, "FEFF00", std::nullopt},
      {"HelloVerifyRequest cookie past the end", 3, "FEFF0401", DtlsError::Truncated},
      {"Certificate empty list", 11, "000000", std::nullopt},
      {"Certificate of length 0", 11, "000003000000", DtlsError::BadLength},
      {"Certificate list longer than the body", 11, "00000500000101", DtlsError::Truncated},
      {"Certificate list shorter than the body", 11, "0000040000010101", DtlsError::TrailingBytes},
      {"ServerKeyExchange explicit curve", 12, "01001701", DtlsError::IllegalValue},
      {"ServerKeyExchange empty point", 12, "03001700" + std::string("04030000"), DtlsError::BadLength},
      {"ServerKeyExchange no signature", 12, "0300170104", DtlsError::Truncated},
      {"ServerKeyExchange signature past the end", 12, "030017010404030002AA", DtlsError::Truncated},
      {"ServerKeyExchange empty signature", 12, "03001701040403" "0000", std::nullopt},
      {"CertificateRequest no types", 13, "00", DtlsError::BadLength},
      {"CertificateRequest odd algorithms", 13, "0140" "0003040304" "0000", DtlsError::BadLength},
      {"CertificateRequest empty authority name", 13, "0140" "00020403" "00020000", DtlsError::BadLength},
      {"CertificateRequest stray authority byte", 13, "0140" "00020403" "000100", DtlsError::Truncated},
      {"CertificateRequest authorities", 13, "0240" "01" "000404030401" "0005" "0003" "AABBCC", std::nullopt},
      {"CertificateVerify of 3 bytes", 15, "040300", DtlsError::Truncated},
      {"CertificateVerify trailing byte", 15, "04030001AABB", DtlsError::TrailingBytes},
      {"ClientKeyExchange empty point", 16, "00", DtlsError::BadLength},
      {"ClientKeyExchange trailing byte", 16, "0104FF", DtlsError::TrailingBytes},
      {"Finished of 11 bytes", 20, repeat("00", 11), DtlsError::Truncated},
      {"Finished of 13 bytes", 20, repeat("00", 13), DtlsError::TrailingBytes},
      {"ServerHelloDone with a byte", 14, "00", DtlsError::TrailingBytes},
      {"HelloRequest", 0, "", std::nullopt},
      {"new_session_ticket", 4, "", DtlsError::IllegalValue},
      {"type 21", 21, "", DtlsError::IllegalValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = from_hex(c.body_hex);
    const auto parsed = parse_handshake_body(c.type, body);
    if (c.error) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), *c.error);
    } else {
      // Google Test evaluates the streamed text only when the check fails, so error() is not read
      // from a result that holds a value.
      EXPECT_TRUE(parsed.has_value()) << dtls_error_text(parsed.error());
    }
  }
}

// A hello that ends after its compression methods and one that carries a zero block length both
// parse, but they must stay distinguishable: the first leaves extensions unset, the second sets an
// empty list.
TEST(HandshakeMessages, ExtensionsAreAbsentOrEmptyAsWritten) {
  const auto without = parse_handshake_body(1, from_hex(kHelloFixed));
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(std::get<ClientHello>(*without).extensions.has_value());
  const auto empty = parse_handshake_body(1, from_hex(kHelloFixed + "0000"));
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(std::get<ClientHello>(*empty).extensions.has_value());
  EXPECT_TRUE(std::get<ClientHello>(*empty).extensions->empty());
}

// The block length 0030 is 48, the sum of extensions of 8, 6, 10, 15, 4 and 5 bytes; with its own
// two bytes that makes 50. The profiles appear in the order passed in, 8, 7, 1, 2, so the caller's
// order is the preference the peer sees.
TEST(HandshakeMessages, ClientOfferIsTheFiftyByteBlock) {
  util::Bytes out;
  ASSERT_TRUE(write_extensions(hello_extensions(std::vector<uint16_t>{8, 7, 1, 2}), out).has_value());
  EXPECT_EQ(hex(out),
            "0030" "000a000400020017" "000b00020100" "000d0006000404030401" "000e000b0008000800070001000200"
            "00170000" "ff01000100");
}

// The message is written, parsed and written again, and the two byte strings are compared, so
// message types need no equality operator. The type number must match T, since std::get throws
// when the parser returned another alternative. A failed ASSERT here leaves only this helper; the
// calling test carries on with its next message.
template <typename T>
void expect_round_trip(const T& message, uint8_t type) {
  util::Bytes body;
  ASSERT_TRUE(message.write(body).has_value());
  const auto parsed = parse_handshake_body(type, body);
  ASSERT_TRUE(parsed.has_value()) << dtls_error_text(parsed.error());
  util::Bytes again;
  ASSERT_TRUE(std::get<T>(*parsed).write(again).has_value());
  EXPECT_EQ(hex(again), hex(body));
}

TEST(HandshakeMessages, WrittenBodiesParseBackUnchanged) {
  // The session_id, cookie, suites and extensions are all filled in, so a mix-up between
  // neighbouring variable-length fields would change the second set of bytes.
  ClientHello client{{0xFE, 0xFD}, {}, {1, 2, 3}, std::vector<uint8_t>(32, 9), {0xC02B, 0xC02F}, {0}, hello_extensions(std::vector<uint16_t>{7})};
  client.random.fill(0x33);
  expect_round_trip(client, 1);
  ExtensionList server_extensions;
  ASSERT_TRUE(server_extensions.push(RenegotiationInfo{}).has_value());
  ASSERT_TRUE(server_extensions.push(UseSrtp{{7}, {0xAA}}).has_value());
  // An extension of a type the codec has no struct for must keep both its number and its body
  // through parsing.
  ASSERT_TRUE(server_extensions.push(OtherExtension{0x1234, {1, 2}}).has_value());
  ServerHello server{{0xFE, 0xFD}, {}, {}, 0xC02B, 0, std::move(server_extensions)};
  expect_round_trip(server, 2);
  // The point and the signature are filler of plausible length. They come through because the body
  // parser checks layout; whether a point or signature is valid is decided later, in the handshake
  // roles.
  expect_round_trip(ServerKeyExchange{23, std::vector<uint8_t>(65, 4), 4, 3, std::vector<uint8_t>(71, 0x30)}, 12);
  expect_round_trip(CertificateRequest{{64, 1}, {0x0403, 0x0401}, {{1, 2, 3}, {4}}}, 13);
  expect_round_trip(CertificateVerify{4, 3, std::vector<uint8_t>(72, 1)}, 15);
  expect_round_trip(Finished{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}, 20);

  util::Bytes list;
  // The second certificate needs more than the low byte of its three-byte length: 300 is 00012C.
  // The whole list is (3 + 2) + (3 + 300) = 308 bytes, written as 000134.
  const std::vector<std::vector<uint8_t>> certificates = {{0x30, 0x00}, std::vector<uint8_t>(300, 7)};
  ASSERT_TRUE(write_certificate_list(list, certificates).has_value());
  const auto parsed = parse_handshake_body(11, list);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(std::get<Certificate>(*parsed).certificates, certificates);
}

TEST(HandshakeMessages, WritersRefuseOutOfRangeVectorsAndLeaveTheBufferAlone) {
  // The buffer starts with one marker byte, and every refused write below gets this same buffer.
  // The comparison after them shows that none had appended part of a message before failing.
  util::Bytes out = {0xEE};
  // A session_id may hold at most 32 bytes, so 33 is the smallest length that must be refused.
  ClientHello hello{{0xFE, 0xFD}, {}, std::vector<uint8_t>(33, 0), {}, {0xC02B}, {0}, std::nullopt};
  EXPECT_EQ(hello.write(out).error(), DtlsError::BadLength);
  // The first fault is removed before the second is made, so the next refusal can only come from
  // the empty suite list.
  hello.session_id.clear();
  hello.cipher_suites.clear();
  EXPECT_EQ(hello.write(out).error(), DtlsError::BadLength);
  EXPECT_EQ((ServerKeyExchange{23, {}, 4, 3, {}}.write(out).error()), DtlsError::BadLength);
  EXPECT_EQ((CertificateRequest{{64}, {}, {}}.write(out).error()), DtlsError::BadLength);
  // The list of authorities may be empty, but a name inside it may not; this request holds one
  // name of zero bytes.
  EXPECT_EQ((CertificateRequest{{64}, {0x0403}, {{}}}.write(out).error()), DtlsError::BadLength);
  const std::vector<std::vector<uint8_t>> empty_certificate = {{}};
  EXPECT_EQ(write_certificate_list(out, empty_certificate).error(), DtlsError::BadLength);
  ExtensionList list;
  // A use_srtp without profiles can be put in the list; it is refused only when the list is
  // written.
  ASSERT_TRUE(list.push(UseSrtp{{}, {}}).has_value());
  EXPECT_EQ(write_extensions(list, out).error(), DtlsError::BadLength);
  EXPECT_EQ(out, util::Bytes{0xEE});

  // The list already holds use_srtp, yet the answer is IllegalValue and not DuplicateExtension: a
  // type that has its own struct is refused as an OtherExtension before duplicates are looked at.
  EXPECT_EQ(list.push(OtherExtension{kExtUseSrtp, {}}).error(), DtlsError::IllegalValue);
  EXPECT_EQ(list.push(UseSrtp{{1}, {}}).error(), DtlsError::DuplicateExtension);
}

// The cookie is recomputed from the secret and the returned hello, so it has to cover what a
// client repeats unchanged and leave out what may differ between its two hellos.
TEST(HandshakeMessages, CookieCoversTheHelloButNotItsExtensionsOrCookie) {
  std::array<uint8_t, kCookieSecretSize> secret{};
  secret.fill(0x5A);
  ClientHello hello{{0xFE, 0xFD}, {}, {}, {}, {0xC02B, 0xC02F}, {0}, hello_extensions(std::vector<uint16_t>{1})};
  const auto cookie = hello_cookie(secret, hello);
  ASSERT_TRUE(cookie.has_value());
  // This hello still has an empty cookie field, which must not count as a match.
  EXPECT_FALSE(hello_cookie_matches(secret, hello));

  ClientHello returned = hello;
  returned.cookie.assign(cookie->begin(), cookie->end());
  returned.extensions = hello_extensions(std::vector<uint16_t>{8, 7});
  EXPECT_TRUE(hello_cookie_matches(secret, returned));
  // The returned hello now has a cookie and other extensions, and still yields the same value, so
  // neither is an input to it.
  EXPECT_EQ(hex(*hello_cookie(secret, returned)), hex(*cookie));

  ClientHello changed = returned;
  changed.random[5] ^= 1;
  EXPECT_FALSE(hello_cookie_matches(secret, changed));
  ClientHello one_byte_off = returned;
  // The cookie has 32 bytes; changing the last one shows that the comparison runs to the end.
  one_byte_off.cookie[31] ^= 1;
  EXPECT_FALSE(hello_cookie_matches(secret, one_byte_off));
  ClientHello short_cookie = returned;
  // The remaining 31 bytes are all correct, so only a length check can refuse them.
  short_cookie.cookie.pop_back();
  EXPECT_FALSE(hello_cookie_matches(secret, short_cookie));
  std::array<uint8_t, kCookieSecretSize> other_secret{};
  EXPECT_FALSE(hello_cookie_matches(other_secret, returned));
  ClientHello no_suites = hello;
  // A hello with no cipher suites cannot be encoded, as the writer test shows, and it gets an
  // error here in place of a cookie.
  no_suites.cipher_suites.clear();
  EXPECT_FALSE(hello_cookie(secret, no_suites).has_value());
}

}  // namespace
}  // namespace tavrin::dtls
