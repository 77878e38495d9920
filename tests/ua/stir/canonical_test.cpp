// Canonical telephone numbers and URIs, the absolute-URI test and the
// normalisation of URI parts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/sip/uri.hpp"
#include "ua/stir/canonical.hpp"
#include "ua/stir/uri_text.hpp"

namespace tavrin::stir {
namespace {

using Maybe = std::optional<std::string>;

TEST(CanonicalTn, Table) {
  struct Case {
    std::string text;
    Maybe canonical;
    Maybe checked;
  };
  const std::vector<Case> cases = {
      {"+1 (215) 555-1212", "12155551212", std::nullopt},
      {"12155551212", "12155551212", "12155551212"},
      {"+44.20.7946.0018", "442079460018", std::nullopt},
      {"*67#1234", "*67#1234", "*67#1234"},
      {"#*", std::nullopt, "#*"},
      {"#", std::nullopt, "#"},
      {"+", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"---", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {"1+2", std::nullopt, std::nullopt},
      {"555-CALL", std::nullopt, std::nullopt},
      {"1\t2", std::nullopt, std::nullopt},
      {"\xEF\xBC\x91", std::nullopt, std::nullopt},  // a full-width digit one
      {"123456789012345", "123456789012345", "123456789012345"},
      {"+1-234-567-890-12345", "123456789012345", std::nullopt},
      {"1234567890123456", std::nullopt, std::nullopt},
      {" 1 ", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(canonical_tn(c.text), c.canonical);
    EXPECT_EQ(check_tn_chars(c.text), c.checked);
  }
}

sip::SipUri uri(std::string_view text) {
  auto parsed = sip::SipUri::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : sip::SipUri::from_text(std::string(text));
}

TEST(CanonicalTn, FromUri) {
  struct Case {
    std::string uri;
    Maybe number;
  };
  const std::vector<Case> cases = {
      {"sip:+1-215-555-1212;user=phone@example.com;transport=udp", "12155551212"},
      {"sip:+1-215-555-1212;npdi:secret@example.com", "12155551212"},
      {"SIPS:12155551212@example.com", "12155551212"},
      {"tel:+1-215-555-1212;phone-context=example.com", "12155551212"},
      {"TEL:(215)555-1212", "2155551212"},
      {"sip:alice@example.com", std::nullopt},
      {"sip:example.com", std::nullopt},
      {"sip:12155551212@example.com:5060;user=phone", "12155551212"},
      {"mailto:12155551212@example.com", std::nullopt},
      {"sip:;x=1@example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tn_from_uri(uri(c.uri)), c.number) << c.uri;
  }
  // With the agent's normaliser, the cut number goes through it instead.
  std::vector<std::string> seen;
  auto via = [&](std::string_view text) -> Maybe {
    seen.emplace_back(text);
    return "44" + std::string(text);
  };
  EXPECT_EQ(tn_from_uri(uri("sip:2079460018;user=phone@example.com"), CanonicalTnVia(via)), "442079460018");
  EXPECT_EQ(seen, std::vector<std::string>{"2079460018"});
  EXPECT_EQ(tn_from_uri(uri("sip:example.com"), CanonicalTnVia(via)), std::nullopt);
  EXPECT_EQ(seen.size(), 1u);
}

TEST(CanonicalPassportUri, Table) {
  struct Case {
    std::string text;
    std::string canonical;
  };
  const std::vector<Case> cases = {
      {"SIP:Alice:secret@Example.COM:5061;transport=tls?Subject=hi", "sip:alice@example.com"},
      {"sips:Bob@[2001:DB8::1]:5061", "sips:bob@[2001:db8::1]"},
      {"sip:[2001:db8::1];lr", "sip:[2001:db8::1]"},
      {"sip:example.com:5060", "sip:example.com"},
      {"sip:a@b@Host", "sip:a@b@host"},
      {"sip:%41lice%2f@%7Eexample.com", "sip:alice%2F@~example.com"},
      {"sip:J\xC3\x9CRGEN@\xC3\x84XAMPLE.de", "sip:j\xC3\xBCrgen@\xC3\xA4xample.de"},
      {"sip:\xC4\xB0@x", "sip:i\xCC\x87@x"},  // a one-to-many lower-case mapping
      {"TEL:+1-215-555-1212;Phone-Context=X", "tel:+1-215-555-1212;Phone-Context=X"},
      {"HTTPS://Example.com/Path", "https://Example.com/Path"},
      {" \t\xC2\xA0 sip:Alice@Example.com \xE3\x80\x80\n", "sip:alice@example.com"},
      {"  No Colon Here  ", "No Colon Here"},
      {"sip:@host", "sip:@host"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(canonical_passport_uri(c.text), c.canonical);
  }
}

TEST(UriText, IsAbsoluteUri) {
  struct Case {
    std::string text;
    bool absolute;
  };
  const std::vector<Case> cases = {
      {"https://cert.example.org/passport.cer", true},
      {"sip:alice@example.com", true},
      {"x:y", true},
      {"a+b-c.d:%zz", true},
      {"no-colon", false},
      {":path", false},
      {"https:", false},
      {"1http://x", false},
      {"ht_tp://x", false},
      {"https://x/a b", false},
      {"https://x/\xC3\xA9", false},
      {"https://x/\x7F", false},
      {"https://x/\"", false},
      {"https://x/<", false},
      {"https://x/>", false},
      {"https://x/\\", false},
      {"https://x/^", false},
      {"https://x/`", false},
      {"https://x/{", false},
      {"https://x/|", false},
      {"https://x/}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_absolute_uri(c.text), c.absolute) << c.text;
  }
}

TEST(UriText, NormalizeUriPart) {
  struct Case {
    std::string text;
    std::string normalized;
  };
  const std::vector<Case> cases = {
      {"%41", "a"},
      {"%7e", "~"},
      {"%7E", "~"},
      {"%2f", "%2F"},
      {"%2F", "%2F"},
      {"%c3%a9", "%C3%A9"},
      {"%zz", "%zz"},
      {"abc%", "abc%"},
      {"%4", "%4"},
      {"ABC-Def._~", "abc-def._~"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
      {"\xCE\xA3", "\xCF\x83"},
      {"a\xFF" "B", "a\xFF" "b"},  // a byte that is not UTF-8 is kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_uri_part(c.text), c.normalized) << c.text;
  }
}

}  // namespace
}  // namespace tavrin::stir
