// TNAuthList values written byte by byte: what reads, what is refused, and
// which calling numbers each kind of entry covers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ua/stir/tn_auth_list.hpp"

namespace tavrin::stir {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag, static_cast<uint8_t>(content.size())};
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes ia5(const std::string& text) { return tlv(0x16, Bytes(text.begin(), text.end())); }
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes spc(const std::string& code) { return tlv(0xA0, ia5(code)); }
Bytes range(const std::string& start, Bytes count) { return tlv(0xA1, tlv(0x30, concat({ia5(start), tlv(0x02, count)}))); }
Bytes one(const std::string& number) { return tlv(0xA2, ia5(number)); }
Bytes list(std::initializer_list<Bytes> entries) { return tlv(0x30, concat(entries)); }

TEST(TnAuthList, RangesCoverNumbersOfTheirLength) {
  auto parsed = TnAuthList::parse(list({range("5551000", {100}), one("15551234567")}));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->covers("5551000", false));
  EXPECT_TRUE(parsed->covers("5551099", false));
  EXPECT_FALSE(parsed->covers("5551100", false));
  EXPECT_FALSE(parsed->covers("55510001", false)) << "eight digits beginning with the start";
  EXPECT_FALSE(parsed->covers("5550999", false));
  EXPECT_TRUE(parsed->covers("15551234567", false));
  EXPECT_FALSE(parsed->covers("15551234568", false));
}

TEST(TnAuthList, ServiceProviderCodesCoverEverythingOnlyWhenAllowed) {
  auto parsed = TnAuthList::parse(list({spc("SPC1")}));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->covers("15551234567", false));
  EXPECT_TRUE(parsed->covers("15551234567", true));
  EXPECT_TRUE(parsed->covers("12#4", true));
}

TEST(TnAuthList, RefusedValues) {
  struct Case {
    const char* name;
    Bytes value;
  } cases[] = {
      {"empty list", list({})},
      {"range of count 1", list({range("5551000", {1})})},
      {"range ending on the last number of its length", list({range("900", {100})})},
      {"range count negative", list({range("5551000", {0x80})})},
      {"range count not minimal", list({range("5551000", {0x00, 0x05})})},
      {"range start with a letter", list({range("555a000", {5})})},
      {"code with a space", list({spc("SP C")})},
      {"number of 16 digits", list({one("1555123456789012")})},
      {"non-ASCII IA5String", list({one("1\xC3\xA9")})},
      {"unknown tag", list({tlv(0xA3, ia5("1"))})},
      {"two strings in one entry", list({tlv(0xA2, concat({ia5("1"), ia5("2")}))})},
      {"trailing byte", concat({list({one("1")}), Bytes{0}})},
      {"long-form length that fits the short form", Bytes{0x30, 0x81, 0x05, 0xA2, 0x03, 0x16, 0x01, '1'}},
  };
  for (const Case& c : cases) EXPECT_FALSE(TnAuthList::parse(c.value).has_value()) << c.name;
  // The ASN.1 extension marker: elements after count are skipped.
  Bytes extended = tlv(0xA1, tlv(0x30, concat({ia5("5551000"), tlv(0x02, {5}), tlv(0x05, {})})));
  EXPECT_TRUE(TnAuthList::parse(list({extended})).has_value());
  EXPECT_TRUE(TnAuthList::parse(list({range("899", {100})})).has_value());
}

}  // namespace
}  // namespace tavrin::stir
