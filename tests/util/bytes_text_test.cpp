// Byte reader and writer bounds; decimal, format, UTF-8 and quoting helpers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <array>
#include <string>
#include <utility>

#include "util/bytes.hpp"
#include "util/ip_address.hpp"
#include "util/text.hpp"

namespace tavrin::util {
namespace {

TEST(ByteReader, ReadsBigEndianAndNeverPastItsInput) {
  const Bytes input = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  ByteReader r(input);
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.u16(), 0x0203);
  EXPECT_EQ(r.u24(), 0x040506u);
  EXPECT_FALSE(r.u32().has_value());  // three bytes left: nothing consumed
  EXPECT_EQ(r.remaining(), 3u);
  EXPECT_EQ(r.peek_u8(), 0x07);
  auto rest = r.bytes(3);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ((*rest)[2], 0x09);
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.u8().has_value());
  EXPECT_FALSE(r.skip(1));
  EXPECT_FALSE(r.bytes(1).has_value());
  EXPECT_TRUE(r.bytes(0).has_value());

  ByteReader wide(input);
  EXPECT_EQ(wide.u64(), 0x0102030405060708ull);
  EXPECT_FALSE(wide.u48().has_value());
}

TEST(ByteWriter, WritesAndPatches) {
  Bytes out;
  ByteWriter w(out);
  w.u8(0xAA);
  w.u16(0x0102);
  w.u32(0);
  w.u48(0x0A0B0C0D0E0Full);
  w.text("ok");
  EXPECT_TRUE(w.patch_u32(3, 0xDEADBEEF));
  EXPECT_FALSE(w.patch_u32(12, 1));
  EXPECT_FALSE(w.patch_u16(SIZE_MAX, 1));
  const Bytes expected = {0xAA, 0x01, 0x02, 0xDE, 0xAD, 0xBE, 0xEF, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 'o', 'k'};
  EXPECT_EQ(out, expected);
}

TEST(Text, DecimalAndFormat) {
  EXPECT_EQ(decimal(uint64_t{0}), "0");
  EXPECT_EQ(decimal(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(decimal(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(format("{} is {} ms, {}", {"x", 42u, -7}), "x is 42 ms, -7");
  EXPECT_EQ(format("no args {}", {}), "no args {}");
  EXPECT_EQ(format("{}{}", {std::string("a")}), "a{}");
}

TEST(Text, DecimalReading) {
  EXPECT_EQ(parse_decimal_u64("0"), 0u);
  EXPECT_EQ(parse_decimal_u64("007"), 7u);
  EXPECT_EQ(parse_decimal_u64("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "18446744073709551616", "99999999999999999999", "+1", "-1", "1 ", "1e3"}) {
    EXPECT_FALSE(parse_decimal_u64(bad).has_value()) << bad;
  }
}

TEST(Text, Utf8Check) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},        // U+1F600
      {"\xC0\xAF", false},               // overlong
      {"\xED\xA0\x80", false},           // surrogate
      {"\xF4\x90\x80\x80", false},       // above U+10FFFF
      {"\xE2\x82", false},               // cut short
      {"\x80", false},                   // lone continuation
      {"\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(util::quoted(c.bytes));
    EXPECT_EQ(is_utf8(c.bytes), c.valid);
  }
}

TEST(Text, Quoted) {
  EXPECT_EQ(util::quoted("sip:a@b"), "\"sip:a@b\"");
  EXPECT_EQ(util::quoted("say \"hi\" \\ now"), "\"say \\\"hi\\\" \\\\ now\"");
  EXPECT_EQ(util::quoted("tab\there\r\n"), "\"tab\\there\\r\\n\"");
  EXPECT_EQ(util::quoted(std::string("nul\0", 4)), "\"nul\\0\"");
  EXPECT_EQ(util::quoted("\x01\x7F"), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(util::quoted("caf\xC3\xA9 \xFF"), "\"caf\xC3\xA9 \\xff\"");
  // Characters beyond ASCII that do not print are escaped too: a C1 control, a
  // no-break space, a right-to-left override, a byte order mark, private use.
  EXPECT_EQ(util::quoted("a\xC2\x85" "b\xC2\xA0" "c\xE2\x80\xAE" "d\xEF\xBB\xBF" "e\xF3\xB0\x80\x80"),
            "\"a\\u{85}b\\u{a0}c\\u{202e}d\\u{feff}e\\u{f0000}\"");
  EXPECT_EQ(util::quoted("\xE2\x82\xAC\xF0\x9F\x98\x80"), "\"\xE2\x82\xAC\xF0\x9F\x98\x80\"");
}

TEST(Text, TokensAndCase) {
  EXPECT_TRUE(is_token("z9hG4bK-a.b!%*_+`'~"));
  EXPECT_FALSE(is_token(""));
  EXPECT_FALSE(is_token("a b"));
  EXPECT_FALSE(is_token("a;b"));
  EXPECT_TRUE(equals_ignore_case("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(equals_ignore_case("abc", "abcd"));
  EXPECT_EQ(to_ascii_lower("ViA\xC3\x89"), "via\xC3\x89");
  // Every pair of bytes, against folding both with ascii_lower: only A-Z fold,
  // so '@' and '`', '[' and '{', or 0xC1 and 0xE1 stay unequal.
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 256; ++y) {
      const std::string a(1, static_cast<char>(x));
      const std::string b(1, static_cast<char>(y));
      ASSERT_EQ(equals_ignore_case(a, b), ascii_lower(a[0]) == ascii_lower(b[0])) << x << " " << y;
    }
  }
}

// IPv4 addresses print as the dotted quad without leading zeros: literal
// cases at each octet's width, then every value in every position against
// inet_ntop.
TEST(SocketAddressText, Ipv4PrintsAsTheDottedQuad) {
  const std::pair<std::array<uint8_t, 4>, const char*> rows[] = {
      {{0, 0, 0, 0}, "0.0.0.0"},           {{127, 0, 0, 1}, "127.0.0.1"},
      {{192, 0, 2, 10}, "192.0.2.10"},     {{10, 99, 100, 9}, "10.99.100.9"},
      {{255, 255, 255, 255}, "255.255.255.255"},
  };
  for (const auto& [octets, text] : rows) {
    EXPECT_EQ(IpAddress::v4(octets).to_string(), text);
    EXPECT_EQ((SocketAddress{IpAddress::v4(octets), 40001}).to_string(), std::string(text) + ":40001");
  }
  size_t compared = 0;
  for (size_t position = 0; position < 4; ++position) {
    for (int value = 0; value < 256; ++value) {
      std::array<uint8_t, 4> octets{1, 22, 133, 4};
      octets[position] = static_cast<uint8_t>(value);
      char expected[INET_ADDRSTRLEN];
      ASSERT_NE(inet_ntop(AF_INET, octets.data(), expected, sizeof expected), nullptr);
      ASSERT_EQ(IpAddress::v4(octets).to_string(), expected);
      ++compared;
    }
  }
  EXPECT_EQ(compared, 1024u);
}

// An IPv6 socket address may carry a zone id, a number or an interface name,
// which becomes its scope id and is written back as the number.
TEST(SocketAddressText, Ipv6ZoneIds) {
  auto numbered = SocketAddress::parse("[fe80::1%2]:5060");
  ASSERT_TRUE(numbered);
  EXPECT_EQ(numbered->scope_id, 2u);
  EXPECT_EQ(numbered->port, 5060);
  EXPECT_EQ(numbered->to_string(), "[fe80::1%2]:5060");
  EXPECT_EQ(SocketAddress::parse(numbered->to_string()), numbered);
  auto named = SocketAddress::parse("[fe80::1%lo]:5060");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->scope_id, if_nametoindex("lo"));
  EXPECT_EQ(SocketAddress::parse("[2001:db8::1]:5060")->scope_id, 0u);
  EXPECT_EQ(SocketAddress::parse("[2001:db8::1]:5060")->to_string(), "[2001:db8::1]:5060");
  for (const char* refused : {"[fe80::1%]:5060", "[fe80::1%0]:5060", "[fe80::1%nosuchif9]:5060",
                              "[fe80::1%4294967296]:5060", "192.0.2.1%2:5060", "[fe80::1%2%3]:5060"}) {
    EXPECT_FALSE(SocketAddress::parse(refused)) << refused;
  }
}

}  // namespace
}  // namespace tavrin::util
