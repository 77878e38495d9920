// The line rules: where a line's secret starts, both free-text forms, SDP key
// lines, URI passwords and address substitutes.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/sip/host.hpp"
#include "diag/line_redaction.hpp"
#include "diag/redactor.hpp"
#include "util/text.hpp"

namespace tavrin::diag {
namespace {

constexpr std::array<uint8_t, 20> kKey{'l', 'i', 'n', 'e', ' ', 'r', 'u', 'l', 'e', 's'};

class LineRedactionTest : public ::testing::Test {
 protected:
  // The pseudonym of a name and the substitute of an address, from a redactor
  // of their own.
  std::string name(std::string_view text) { return reference_.redact_pseudonym_name(text); }
  std::string v4(std::string_view text) {
    auto octets = sip::parse_ipv4(text);
    EXPECT_TRUE(octets.has_value());
    auto s = reference_.redact_pseudonym_ipv4(*octets);
    return std::to_string(s[0]) + "." + std::to_string(s[1]) + "." + std::to_string(s[2]) + "." + std::to_string(s[3]);
  }
  std::string v6(std::string_view text) {
    auto octets = sip::parse_ipv6(text);
    EXPECT_TRUE(octets.has_value());
    return sip::ipv6_text(reference_.redact_pseudonym_ipv6(*octets));
  }

  Redactor redactor_{kKey};
  Redactor reference_{kKey};
};

TEST(FindLineSecret, SplitsAtTheEarliestCredentialOrMarker) {
  struct Case {
    std::string_view line;
    std::string_view prefix;
    bool secret;
    std::string_view ending;
  };
  const Case cases[] = {
      {"Authorization: Digest username=\"a\"\r\n", "Authorization:", true, "\r\n"},
      {"proxy-authorization :Bearer x\n", "proxy-authorization :", true, "\n"},
      {"Authorization\t: x", "Authorization\t:", true, ""},
      // An occurrence not followed by a colon is passed over.
      {"no authorization here; Authorization: x\r", "no authorization here; Authorization:", true, "\r"},
      // A header whose name holds token, auth, secret, key or password keeps
      // only its name.
      {"WWW-Authenticate: Digest realm=\"r\"\r\n", "WWW-Authenticate:", true, "\r\n"},
      {"X-Auth-Token: abc\n", "X-Auth-Token:", true, "\n"},
      {"client-SECRET: abc", "client-SECRET:", true, ""},
      {"Api-Key : abc", "Api-Key :", true, ""},
      {"X-Password:abc", "X-Password:", true, ""},
      // White space inside the name is passed over, as for Authorization, so
      // free text that names a key before its first colon loses what follows.
      {"the key is: abc", "the key is:", true, ""},
      {"the time is: 12", "the time is: 12", false, ""},
      // Bearer is a marker anywhere.
      {"X-Token: Bearer abc", "X-Token:", true, ""},
      {"sent with bearer abc", "sent with bearer ", true, ""},
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:KEY|2^20\r\n", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:", true,
       "\r\n"},
      {"K=CLEAR:open sesame", "K=CLEAR:", true, ""},
      {"k=base64:AAAA\n", "k=base64:", true, "\n"},
      {"k=uri:http://x\n", "k=uri:", true, "\n"},
      {"a=key-mgmt:mikey AQ\n", "a=key-mgmt:", true, "\n"},
      {"a=ice-pwd:\r\n", "a=ice-pwd:", true, "\r\n"},
      // The smallest marker end wins over a later Authorization.
      {"a=ice-pwd:x Authorization: y", "a=ice-pwd:", true, ""},
      {"k=prompt\r\n", "k=prompt\r\n", false, "\r\n"},
      {"plain line\n", "plain line\n", false, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LineSecret split = find_line_secret(c.line);
    EXPECT_EQ(split.prefix, c.prefix);
    EXPECT_EQ(split.secret, c.secret);
    EXPECT_EQ(split.line_ending, c.ending);
  }
}

TEST(RedactSecrets, RemovesCredentialsAndKeysAndKeepsNamesAndAddresses) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"Authorization:Digest username=\"alice\"\r\n", "Authorization: REDACTED\r\n"},
      {"Proxy-Authorization: Bearer eyJ.abc\n", "Proxy-Authorization: REDACTED\n"},
      // Folded continuation lines go with their credential, however many.
      {"Authorization: Digest a=1,\r\n b=2,\r\n\tc=3\r\nVia: x\r\n", "Authorization: REDACTED\r\nVia: x\r\n"},
      {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"", "WWW-Authenticate: REDACTED"},
      {"X-Original-Authorization: Digest response=\"abc\"\n", "X-Original-Authorization: REDACTED\n"},
      {"Call-Info: <https://user:PASS@host/x>", "Call-Info: <https://user:REDACTED@host/x>"},
      {"X-Note: a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:KEY", "X-Note: a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:REDACTED"},
      // In free text everything after inline: is the secret, lifetime and MKI too.
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:KEY|2^20|1:4\n", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:REDACTED\n"},
      {"a=ice-pwd:asd88fgpdd777uzjYhagZg\n", "a=ice-pwd:REDACTED\n"},
      {"k=prompt\n", "k=prompt\n"},
      {"from sip:alice:hunter2@192.0.2.1:5060 ok", "from sip:alice:REDACTED@192.0.2.1:5060 ok"},
      {"contact <SIPS:bob@example.com>", "contact <SIPS:bob@example.com>"},
      // A continuation line after a line without a secret stays.
      {"Subject: a\r\n b\r\n", "Subject: a\r\n b\r\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redact_secrets(c.in), c.out);
  }
}

TEST_F(LineRedactionTest, PseudonymisingFormReplacesNamesAndAddresses) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"call from sip:alice@example.com", "call from sip:" + name("alice") + "@example.com"},
      // A scheme in capitals is a scheme and keeps its letters.
      {"<SIP:alice@example.com>", "<SIP:" + name("alice") + "@example.com>"},
      {"sips:bob@192.0.2.1:5061;transport=tls", "sips:" + name("bob") + "@" + v4("192.0.2.1") + ":5061;transport=tls"},
      // A password goes before the user name is replaced, whatever it holds.
      {"sip:alice:pw@h", "sip:" + name("alice") + ":REDACTED@h"},
      {"account sip:alice:pw,SECRETpart99@example.com", "account sip:" + name("alice") + ":REDACTED@example.com"},
      {"SIPS:bob:a')(b@h", "SIPS:" + name("bob") + ":REDACTED@h"},
      {"tel:+14155550100;phone-context=x", "tel:" + name("+14155550100") + ";phone-context=x"},
      {"dial tel:911", "dial tel:" + name("911")},
      // No at sign, an empty user, or a scheme directly after a letter or digit: no name.
      {"see sip:example.com", "see sip:example.com"},
      {"sip:@example.com", "sip:@example.com"},
      {"xsip:alice@example.com", "xsip:alice@example.com"},
      {"2sip:alice@h", "2sip:alice@h"},
      // The token ends at white space, quotes, parentheses, commas and angle brackets.
      {"(sip:a@h) 'tel:1' \"sip:b@h\"", "(sip:" + name("a") + "@h) 'tel:" + name("1") + "' \"sip:" + name("b") + "@h\""},
      {"sip:a\xc2\xa0@h", "sip:a\xc2\xa0@h"},
      {"from 192.0.2.1:5060 to [2001:db8::1]:5060", "from " + v4("192.0.2.1") + ":5060 to [" + v6("2001:db8::1") + "]:5060"},
      {"loopback ::1 here", "loopback " + v6("::1") + " here"},
      {"mapped ::ffff:192.0.2.9", "mapped " + v6("::ffff:192.0.2.9")},
      // Clock times, short dotted numbers, versions and leading zeros are no addresses.
      {"at 12:30:45, 1.2.3, SIP/2.0", "at 12:30:45, 1.2.3, SIP/2.0"},
      // A run that does not parse is tried again from its next character.
      {"010.1.1.1", "0" + v4("10.1.1.1")},
      {"Authorization: Digest username=\"alice\"\n", "Authorization: REDACTED\n"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactor_.redact(c.in), c.out);
  }
}

TEST_F(LineRedactionTest, LongRunsAreScannedOnce) {
  // Runs of hex digits and colons, digits and dots, and repeated schemes,
  // each far longer than any address: the result comes back (quickly) with
  // the text as it was.
  std::string hex(60000, 'a');
  hex[30000] = ':';
  EXPECT_EQ(redactor_.redact(hex), hex);
  std::string dots(60000, '1');
  for (size_t i = 3; i < dots.size(); i += 4) dots[i] = '.';
  EXPECT_EQ(redactor_.redact(dots).size(), dots.size());
  std::string schemes;
  for (int i = 0; i < 15000; ++i) schemes += "sip:";
  EXPECT_EQ(redactor_.redact(schemes), schemes);
  EXPECT_EQ(redact_uri_passwords(schemes), schemes);
}

// The pseudonymising form takes the name before a password that the
// password rule has already replaced: with the password rule missing a sip:
// after a digit, '+', '-' or '.', or one followed by "//", the password was
// kept, and bytes after it that are not UTF-8 went out as they were.
TEST_F(LineRedactionTest, PasswordsOfEverySipUriGoBeforePseudonyms) {
  for (std::string_view text : {"+sip:alice:secret@host.example", "To: 1-sip:alice:secret@h",
                                "sip://?a:secret@h.example", "sip://?sip:\xc0/?secret@[+"}) {
    SCOPED_TRACE(text);
    const std::string out = redactor_.redact(text);
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    EXPECT_TRUE(util::is_utf8(out)) << out;
    EXPECT_NE(out.find(":REDACTED@"), std::string::npos) << out;
  }
}

TEST(RedactSdpLine, ReplacesOnlyTheKeys) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> out;
  };
  const Case cases[] = {
      // Only the key goes; lifetime and MKI stay.
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4\r\n",
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:REDACTED|2^20|1:4\r\n"},
      {"a=crypto:2 AES_256_CM_HMAC_SHA1_80 inline: K1|2^31;inline:K2|2^31 FEC_ORDER=FEC_SRTP",
       "a=crypto:2 AES_256_CM_HMAC_SHA1_80 inline: REDACTED|2^31;inline:REDACTED|2^31 FEC_ORDER=FEC_SRTP"},
      {"A=CRYPTO:1 X INLINE:KEY", "A=CRYPTO:1 X INLINE:REDACTED"},
      {"k=prompt\r\n", "k=prompt\r\n"},
      {"k= prompt ", "k= prompt "},
      {"k=base64:c2VjcmV0\r\n", "k=base64:REDACTED\r\n"},
      {"K=Clear:secret", "k=Clear:REDACTED"},
      {"k=secret", "k=REDACTED"},
      {"a=key-mgmt:mikey AQEFgM0XAAAAAAAAAAAAAAAAAAA\n", "a=key-mgmt:mikey REDACTED\n"},
      {"a=key-mgmt: mikey", "a=key-mgmt:mikey REDACTED"},
      {"A=ICE-PWD:Secret\r\n", "a=ice-pwd:REDACTED\r\n"},
      {"  \ta=ice-pwd:x\n", "  \ta=ice-pwd:REDACTED\n"},
      {"m=audio 49170 RTP/AVP 0\r\n", std::nullopt},
      {"a=ice-ufrag:F7gI\r\n", std::nullopt},
      {"\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto out = redact_sdp_line(c.in);
    ASSERT_EQ(out.has_value(), c.out.has_value());
    if (out) {
      EXPECT_EQ(*out, *c.out);
    }
  }
}

TEST(RedactUriPasswords, DropsThePasswordAndKeepsTheUser) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"sip:alice:pw@h", "sip:alice:REDACTED@h"},
      {"<SIPS:bob:a:b@h>;x", "<SIPS:bob:REDACTED@h>;x"},
      {"sip::pw@h", "sip::REDACTED@h"},
      {"sip:alice@h", "sip:alice@h"},
      {"sip:@h", "sip:@h"},
      // The user info ends at white space, quotes and angle brackets.
      {"sip:host:5060 later@x", "sip:host:5060 later@x"},
      {"sip:a:b\"@x", "sip:a:b\"@x"},
      {"two sip:a:1@h and sip:b:2@h", "two sip:a:REDACTED@h and sip:b:REDACTED@h"},
      {"\xff sip:a:b@h", "\xff sip:a:REDACTED@h"},
      // sip: and sips: count after any byte, and "//" after them is part of
      // the user part; other schemes keep their authority rule.
      {"+sip:alice:secret@h", "+sip:alice:REDACTED@h"},
      {"1,1SIPS:a:b@h", "1,1SIPS:a:REDACTED@h"},
      {"sip://?a:secret@h", "sip://?a:REDACTED@h"},
      {"xsip://x/y:z@h", "xsip://x/y:REDACTED@h"},
      {"https://u:p@h/x", "https://u:REDACTED@h/x"},
      {"https://h/?a:b@c", "https://h/?a:b@c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redact_uri_passwords(c.in), c.out);
  }
}

}  // namespace
}  // namespace tavrin::diag
