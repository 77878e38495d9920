// The Identity header field: what reads, what is refused and why, the 8192-byte
// cap on reading and on signing, and parse then write giving the same value.
#include <gtest/gtest.h>

#include <string>

#include "ua/stir/identity_header.hpp"

namespace tavrin::stir {
namespace {

// 86 characters are what 64 signature bytes come to in unpadded base64url: 512 bits at 6 bits a
// character, rounded up.
const std::string kSignature(86, 'A');
const std::string kFull = "eyJh.eyJk." + kSignature;
const std::string kInfo = ";info=<https://cert.example/sp.pem>";

// Folds both outcomes into one string, so that a single EXPECT_EQ covers success ("parsed") and
// the exact text of a refusal.
std::string parse_error(const std::string& value) {
  auto header = IdentityHeader::parse(value);
  return header ? std::string("parsed") : header.error().text();
}

TEST(IdentityHeader, ParsedFieldsAndTheirText) {
  // Covers the leniency of reading in one value: blanks and tabs around the field, around ';' and
  // around '=', a parameter name in upper case, and a quoted ppt. The text written below has none
  // of these left, and "shaken" loses its quotes because it is a token.
  auto header = IdentityHeader::parse(" \t" + kFull + " ; INFO = <https://cert.example/sp.pem> ;alg=ES256;ppt=\"shaken\"\t");
  ASSERT_TRUE(header.has_value()) << header.error().text();
  EXPECT_EQ(header->jws, (Jws{"eyJh", "eyJk", kSignature}));
  EXPECT_EQ(header->info, "https://cert.example/sp.pem");
  EXPECT_EQ(header->alg, "ES256");
  EXPECT_EQ(header->ppt, "shaken");
  std::string written;
  header->write(written);
  EXPECT_EQ(written, kFull + kInfo + ";alg=ES256;ppt=shaken");

  // Two leading dots are the compact form, with header and claims left empty. The quoted semicolon
  // in other="a;b" does not end the parameter, and a parameter the parser does not know may lack a
  // value, as flag does. write drops both and puts info, alg and ppt in its own order, although
  // ppt came first here.
  auto compact = IdentityHeader::parse(".." + kSignature + ";ppt=shaken;other=\"a;b\"" + kInfo + ";alg=ES256;flag");
  ASSERT_TRUE(compact.has_value()) << compact.error().text();
  EXPECT_TRUE(compact->jws.is_compact());
  written.clear();
  compact->write(written);
  EXPECT_EQ(written, ".." + kSignature + kInfo + ";alg=ES256;ppt=shaken");
}

TEST(IdentityHeader, WrittenValuesParseBackToThemselves) {
  // These values already have the order and spacing that write produces, which is why the text can
  // be compared byte for byte. They cover no optional parameter, alg alone, and alg with ppt.
  for (const std::string& value : {kFull + kInfo, ".." + kSignature + kInfo + ";alg=ES256",
                                   kFull + kInfo + ";alg=ES256;ppt=shaken"}) {
    SCOPED_TRACE(value);
    auto header = IdentityHeader::parse(value);
    ASSERT_TRUE(header.has_value());
    std::string written;
    header->write(written);
    EXPECT_EQ(written, value);
  }
}

// A value read from a quoted string that is not a token is written quoted
// again, so that its semicolons, quotes and blanks cannot split the field.
TEST(IdentityHeader, QuotedValuesThatAreNotTokensStayQuoted) {
  struct Case {
    std::string parameters;
    std::string written;
    std::string ppt;
  };
  // In the first row the field text is ;ppt="a;\"b" and the value read is a;"b, so writing has to
  // put the backslash back. An empty value is no token and keeps its quotes. In the third row the
  // backslash is escaped but the tab is written as it is. "div" is a token, so its quotes go.
  const Case cases[] = {
      {";ppt=\"a;\\\"b\"", ";ppt=\"a;\\\"b\"", "a;\"b"},
      {";ppt=\"\"", ";ppt=\"\"", ""},
      {";ppt=\"two words\\\\\t\"", ";ppt=\"two words\\\\\t\"", "two words\\\t"},
      {";ppt=\"div\"", ";ppt=div", "div"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    auto header = IdentityHeader::parse(kFull + kInfo + c.parameters);
    ASSERT_TRUE(header.has_value()) << header.error().text();
    EXPECT_EQ(header->ppt, c.ppt);
    std::string written;
    header->write(written);
    EXPECT_EQ(written, kFull + kInfo + c.written);
    auto again = IdentityHeader::parse(written);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(*again, *header);
  }
}

TEST(IdentityHeader, RefusalsNameTheirReason) {
  const std::string syntax = "malformed Identity header field: syntax";
  const std::string twice = "malformed Identity header field: a parameter appears twice";
  const std::string not_absolute = "bad identity info: info is not an absolute URI";
  // A header without claims is refused, since the two are either both present or both empty. A
  // bare ;alg is a syntax error, while a bare ;info counts as having no info parameter. Names are
  // compared without case even for unknown parameters, so ;x;X is a repeat. The info value needs
  // both angle brackets and a scheme between them.
  struct Case {
    std::string value;
    std::string error;
  } cases[] = {
      {kFull + "\r" + kInfo, syntax},
      {"eyJh.." + kSignature + kInfo, syntax},
      {"eyJh.eyJk." + kInfo, syntax},
      {"a.b.c." + kSignature + kInfo, syntax},
      {kSignature + kInfo, syntax},
      {kInfo, syntax},
      {kFull + " x" + kInfo, syntax},
      {kFull + kInfo + ";", syntax},
      {kFull + kInfo + ";alg", syntax},
      {kFull + kInfo + ";other=", syntax},
      {kFull + kInfo + ";other=\"open", syntax},
      {kFull + kInfo + ";other=\"bell\x07\"", syntax},
      {kFull + kInfo + ";Info=<https://b/>", twice},
      {kFull + kInfo + ";x;X", twice},
      {kFull + ";info=<>", not_absolute},
      {kFull + ";info=https://cert.example/", not_absolute},
      {kFull + ";info=<https://cert.example/", not_absolute},
      {kFull + ";info=<no-scheme>", not_absolute},
      {kFull + ";alg=ES256", "bad identity info: no info parameter"},
      {kFull + ";info;alg=ES256", "bad identity info: no info parameter"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.value), c.error) << c.value;
}

TEST(IdentityHeader, ValuesAreCappedAt8192Bytes) {
  std::string value = kFull + kInfo + ";pad=";
  // Pads to exactly the cap: the text before the padding is 136 bytes, which leaves 8056 for 'x'.
  // One more byte must tip it over.
  std::string longest = value + std::string(kIdentityMaxBytes - value.size(), 'x');
  EXPECT_EQ(parse_error(longest), "parsed");
  EXPECT_EQ(parse_error(longest + "x"), "malformed Identity header field: too long");
  // Blanks alone would be trimmed away to nothing, so this answer shows that the length is checked
  // on the raw value, before trimming and syntax.
  EXPECT_EQ(parse_error(std::string(kIdentityMaxBytes + 1, ' ')), "malformed Identity header field: too long");
}

TEST(IdentityHeader, SigningRefusesAValuePast8192Bytes) {
  PassportClaims claims;
  claims.orig = "15551234567";
  claims.dest = PassportParty::of_tn("15557654321");
  claims.iat = 1700000000;
  std::vector<uint8_t> scalar(32, 0x11);
  // The URL goes into the value twice, in base64url as x5u and plainly as info. With 2021 bytes
  // that is about 2695 + 2021, well under 8192; with 4021 bytes it is about 5362 + 4021, which is
  // over.
  auto fits = StirKey::create(scalar, "https://cert.example/" + std::string(2000, 'a'));
  auto too_long = StirKey::create(scalar, "https://cert.example/" + std::string(4000, 'a'));
  // Both keys are created, so the length of the URL is no obstacle until sign_identity builds the
  // whole value.
  ASSERT_TRUE(fits && too_long);
  auto value = sign_identity(*fits, claims);
  ASSERT_TRUE(value.has_value());
  auto read = IdentityHeader::parse(*value);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->info, fits->certificate_url());
  EXPECT_EQ(read->alg, "ES256");
  EXPECT_FALSE(read->ppt.has_value()) << "an unattested PASSporT has no ppt";
  EXPECT_EQ(sign_identity(*too_long, claims).error().text(), "the Identity header field would be too long");
}

}  // namespace
}  // namespace tavrin::stir
