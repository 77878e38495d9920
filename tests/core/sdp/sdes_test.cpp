// SDES crypto attributes: reading the text fields, decoding keys against each
// suite, lifetime and MKI forms, session parameters, writing, the
// constant-time key comparison and the walk over a section's attributes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sdp/crypto.hpp"
#include "core/sdp/offer.hpp"
#include "util/base64.hpp"

namespace tavrin::sdp {
namespace {

// The bytes count up from start and wrap after 255. A key of pattern(16, 1) followed by a salt of
// pattern(14, 17) is therefore the same as pattern(30, 1), the content of kKey30; the writing
// tests use that.
std::vector<uint8_t> pattern(size_t n, uint8_t start) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(start + i);
  return out;
}

// 40 characters for 30 bytes, 64 for 46 ("==" included).
const std::string kKey30 = util::base64_encode(pattern(30, 1));
// 46 is fifteen groups of three bytes and one byte over. That last byte takes two characters, so
// 62 of the 64 carry data.
const std::string kKey46 = util::base64_encode(pattern(46, 1));

// Unreadable fields and undecodable keys both come back empty, so a test that must tell them apart
// calls parse itself.
std::optional<CryptoKeys> decode(const std::string& value) {
  auto attribute = CryptoAttribute::parse(value);
  if (!attribute) return std::nullopt;
  return attribute->decode_keys();
}

TEST(Sdes, KeyLengthsFollowTheSuite) {
  // The cuts at 62, 39 and 20 characters further down are right only for these lengths, so they
  // are settled first.
  ASSERT_EQ(kKey30.size(), 40u);
  ASSERT_EQ(kKey46.size(), 64u);
  ASSERT_TRUE(kKey46.ends_with("=="));

  auto keys = decode("1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey30);
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->keys.size(), 1u);
  // The suite splits the 30 bytes into 16 of key and 14 of salt.
  EXPECT_EQ(keys->keys[0].key.key_len, 16u);
  EXPECT_EQ(keys->keys[0].key.bytes.size(), 30u);
  EXPECT_EQ(keys->suite, CryptoSuite::AesCm128HmacSha1_80);
  EXPECT_FALSE(keys->keys[0].mki.has_value());
  EXPECT_FALSE(keys->keys[0].lifetime.has_value());

  auto big = decode("2 AES_256_CM_HMAC_SHA1_80 inline:" + kKey46);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->keys[0].key.key_len, 32u);
  EXPECT_EQ(big->keys[0].key.salt().size(), 14u);
  // Both texts are valid base64; only the total is wrong for the named suite, 30 bytes where 46
  // are needed and the reverse below.
  EXPECT_FALSE(decode("2 AES_256_CM_HMAC_SHA1_80 inline:" + kKey30).has_value());
  EXPECT_FALSE(decode("1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey46).has_value());

  // Padding may be left off; a length one past a multiple of four never decodes.
  std::string unpadded = kKey46.substr(0, 62);
  EXPECT_TRUE(decode("2 AES_256_CM_HMAC_SHA1_80 inline:" + unpadded).has_value());
  // 41 characters leave one over after ten groups of four, and six bits cannot fill a byte.
  EXPECT_FALSE(decode("1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey30 + "A").has_value());
  EXPECT_FALSE(decode("1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey30.substr(0, 39) + "!").has_value());
  // The space ends the key field after 20 characters, which hold only 15 bytes, and the rest is
  // read as a session parameter.
  EXPECT_FALSE(decode("1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey30.substr(0, 20) + " " + kKey30.substr(20))
                   .has_value());

  // The AEAD suites: 28 and 44 bytes.
  EXPECT_TRUE(decode("3 AEAD_AES_128_GCM inline:" + util::base64_encode(pattern(28, 0))).has_value());
  // The AEAD suites have a salt of 12 bytes, so the totals are 16 + 12 and 32 + 12. The 30 bytes
  // that suit AES_CM_128 are refused below.
  EXPECT_TRUE(decode("3 AEAD_AES_256_GCM inline:" + util::base64_encode(pattern(44, 0))).has_value());
  EXPECT_FALSE(decode("3 AEAD_AES_128_GCM inline:" + kKey30).has_value());
}

// The a=crypto values printed in RFC 4568 (sections 4, 6.1 and 9.1), with the
// key and salt each carries. Values naming FEC_ORDER are unusable here: that
// session parameter is refused; without it the same keys decode.
TEST(Sdes, Rfc4568Examples) {
  struct Case {
    std::string value;
    bool usable;
    std::vector<std::string> key_salts;
    std::vector<std::optional<uint64_t>> lifetimes;
    std::vector<SdesMki> mkis;
  };
  const std::string yes = "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4";
  const std::string f8 =
      "inline:MTIzNDU2Nzg5QUJDREUwMTIzNDU2Nzg5QUJjZGVm|2^20|1:4;"
      "inline:QUJjZGVmMTIzNDU2Nzg5QUJDREUwMTIzNDU2Nzg5|2^20|2:4";
  // Rows that are not usable leave the lists empty, since the loop goes on before reading them. In
  // the row with 1066:4 the colon marks an MKI, so that key has no lifetime.
  const std::vector<Case> cases = {
      {"1 AES_CM_128_HMAC_SHA1_80 " + yes + " FEC_ORDER=FEC_SRTP", false, {}, {}, {}},
      {"1 AES_CM_128_HMAC_SHA1_80 " + yes, true, {"YS___semctl () {\t220;}\n}\nunles"}, {1u << 20}, {{1, 4}}},
      {"2 F8_128_HMAC_SHA1_80 " + f8 + " FEC_ORDER=FEC_SRTP", false, {}, {}, {}},
      {"2 F8_128_HMAC_SHA1_80 " + f8,
       true,
       {"123456789ABCDE0123456789ABcdef", "ABcdef123456789ABCDE0123456789"},
       {1u << 20, 1u << 20},
       {{1, 4}, {2, 4}}},
      {"1 AES_CM_128_HMAC_SHA1_80 inline:YUJDZGVmZ2hpSktMbW9QUXJzVHVWd3l6MTIzNDU2|1066:4",
       true,
       {"aBCdefghiJKLmoPQrsTuVwyz123456"},
       {std::nullopt},
       {{1066, 4}}},
      {"1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:32",
       true,
       {"=-n@%^x!Bjufr9)?,#5h\\`=&]{qiPQ"},
       {1u << 20},
       {{1, 32}}},
      {"1 AES_CM_128_HMAC_SHA1_80 inline:d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj|2^20|1:32",
       true,
       {"wDfvg&T+)xG7@fb5jU,RaA}\\|p0%*#"},
       {1u << 20},
       {{1, 32}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto attribute = CryptoAttribute::parse(c.value);
    ASSERT_TRUE(attribute.has_value());
    // Refusal comes only with decode_keys: parse keeps session parameters as text, so a value with
    // FEC_ORDER is still written back unchanged.
    EXPECT_EQ(std::string_view(attribute->to_text()), c.value);
    auto keys = attribute->decode_keys();
    ASSERT_EQ(keys.has_value(), c.usable);
    if (!c.usable) continue;
    ASSERT_EQ(keys->keys.size(), c.key_salts.size());
    for (size_t i = 0; i < c.key_salts.size(); ++i) {
      EXPECT_EQ(keys->keys[i].key.bytes.text(), c.key_salts[i]);
      EXPECT_EQ(keys->keys[i].key.key_len, 16u);
      EXPECT_EQ(keys->keys[i].lifetime, c.lifetimes[i]);
      EXPECT_EQ(keys->keys[i].mki, c.mkis[i]);
    }
    // The lifetime was held as a number, 1048576, and still comes out as 2^20, so decoding and
    // writing restore these texts exactly.
    EXPECT_EQ(std::string_view(CryptoAttribute::write(*keys).to_text()), c.value);
  }
}

// The base64 of RFC 4648 section 10 as the key parameters read it: trailing
// "=" removed, then the strict decoder; the writer pads to four characters.
TEST(Sdes, Rfc4648Base64Vectors) {
  // The lengths cover the three remainders of a group: one byte over gives two characters and
  // "==", two bytes over give three and "=", and a full group needs no padding.
  const std::pair<const char*, const char*> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(encoded);
    std::string_view bytes(plain);
    auto raw = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(util::base64_encode(raw), encoded);
    std::string_view text(encoded);
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    auto decoded = util::base64_decode_with(text, util::Base64Alphabet::Standard);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->text(), plain);
  }
}

// Bits left over in the last character, and "=" anywhere but at the end.
TEST(Sdes, TrailingBitsAndPadding) {
  const std::string suite = "2 AES_256_CM_HMAC_SHA1_80 inline:";
  ASSERT_TRUE(decode(suite + kKey46).has_value());
  // 46 bytes are 368 bits and 62 characters hold 372, so four bits are spare. The last byte is 46,
  // which makes the last character g with those bits zero. One step on, h sets the lowest of them,
  // and the decoder refuses it even though the bytes would be the same.
  std::string stray_bits = kKey46;
  stray_bits[61] = static_cast<char>(stray_bits[61] + 1);  // the low four bits of the last character
  EXPECT_FALSE(decode(suite + stray_bits).has_value());
  EXPECT_TRUE(decode(suite + kKey46 + "=").has_value());  // every trailing "=" is removed
  std::string inner = kKey46;
  // Only a run of "=" at the end is removed; this one stays in the text and is no base64 digit.
  inner[40] = '=';
  EXPECT_FALSE(decode(suite + inner).has_value());
  EXPECT_FALSE(decode("1 AES_CM_128_HMAC_SHA1_80 inline:=" + kKey30).has_value());
}

TEST(Sdes, SuiteNamesIgnoreCase) {
  EXPECT_EQ(crypto_suite_from_name("aes_cm_128_hmac_sha1_80"), CryptoSuite::AesCm128HmacSha1_80);
  EXPECT_EQ(crypto_suite_from_name("F8_128_HMAC_SHA1_80"), CryptoSuite::F8_128HmacSha1_80);
  // The whole name has to match; a name that only begins like a known suite is unknown.
  EXPECT_FALSE(crypto_suite_from_name("AES_CM_128_HMAC_SHA1").has_value());
  EXPECT_TRUE(decode("1 aes_cm_128_hmac_sha1_80 inline:" + kKey30).has_value());
  // An unknown suite gives no key lengths to check against, so the attribute cannot be decoded
  // even with a well-formed key.
  EXPECT_FALSE(decode("1 NULL_CIPHER inline:" + kKey30).has_value());
  EXPECT_EQ(master_salt_length(CryptoSuite::AeadAes256Gcm), 12u);
  EXPECT_EQ(master_key_length(CryptoSuite::Aes256CmHmacSha1_32), 32u);
}

TEST(Sdes, TagsAndFields) {
  // Zero is a valid tag by itself; a leading zero before other digits, as in 01 below, is not.
  auto zero = CryptoAttribute::parse("0 AES_CM_128_HMAC_SHA1_80 inline:" + kKey30);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->tag, 0u);
  // This is the largest 32-bit value, and the next one is refused below. S and K also show that
  // parse does not judge suite or key, so the bad inputs fail by their tag or by a missing field.
  EXPECT_TRUE(CryptoAttribute::parse("4294967295 S K").has_value());
  for (const char* bad : {"01 S K", "4294967296 S K", "+1 S K", "x S K", "1 S", "1", "", "   "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(CryptoAttribute::parse(bad).has_value());
  }
  auto spaced = CryptoAttribute::parse("\t7  SUITE\tKEYS  A B \r\n");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->tag, 7u);
  EXPECT_EQ(spaced->suite, "SUITE");
  EXPECT_EQ(spaced->key_params_text(), "KEYS");
  EXPECT_EQ(spaced->session_params, (std::vector<std::string>{"A", "B"}));
  // Tabs, repeated spaces and the line end are not kept: writing joins the fields with single
  // spaces, so the text may differ from what was read.
  EXPECT_EQ(spaced->to_text(), "7 SUITE KEYS A B");
  EXPECT_EQ(spaced->to_attribute(), SdpAttribute("crypto", "7 SUITE KEYS A B"));
}

// One ending for an otherwise valid key parameter. Where usable is false the two optional values
// are not compared.
struct KeyParamCase {
  std::string suffix;  // after "inline:" + key
  bool usable;
  std::optional<uint64_t> lifetime;
  std::optional<SdesMki> mki;
};

// A colon tells an MKI from a lifetime. Each may appear once, in this order, and an empty part
// between or after the bars spoils the whole parameter.
TEST(Sdes, LifetimeComesBeforeMki) {
  // A lifetime runs from 1 to 2^31, as a power or a plain number: 2147483648 passes, 2147483649
  // and 2^32 do not. An MKI value may be 0 and go up to 2^128 - 1, the long number ending in 455;
  // one more is refused. Its length runs from 1 to 128. Leading zeros are refused, a plus sign is
  // accepted.
  const std::vector<KeyParamCase> cases = {
      {"|2^20|1:4", true, 1048576, SdesMki{1, 4}},
      {"|2^20", true, 1048576, std::nullopt},
      {"|1:4", true, std::nullopt, SdesMki{1, 4}},
      {"|+1:+4", true, std::nullopt, SdesMki{1, 4}},
      {"|2^0", true, 1, std::nullopt},
      {"|2^31", true, 2147483648u, std::nullopt},
      {"|2147483648", true, 2147483648u, std::nullopt},
      {"|1000", true, 1000, std::nullopt},
      {"|0:1", true, std::nullopt, SdesMki{0, 1}},
      {"|1:128", true, std::nullopt, SdesMki{1, 128}},
      {"|340282366920938463463374607431768211455:16", true, std::nullopt,
       SdesMki{~Uint128{0}, 16}},
      {"|1:4|2^20", false, {}, {}},
      {"|2^32", false, {}, {}},
      {"|2147483649", false, {}, {}},
      {"|2^64", false, {}, {}},
      {"|2^05", false, {}, {}},
      {"|0", false, {}, {}},
      {"|01000", false, {}, {}},
      {"|1:0", false, {}, {}},
      {"|1:129", false, {}, {}},
      {"|01:4", false, {}, {}},
      {"|1:04", false, {}, {}},
      {"|340282366920938463463374607431768211456:16", false, {}, {}},
      {"|1:4|2:4", false, {}, {}},
      {"|2^20|2^20", false, {}, {}},
      {"|", false, {}, {}},
      {"|2^20|1:4|", false, {}, {}},
      {"||1:4", false, {}, {}},
      {"|2^", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    auto key = parse_crypto_key_param("inline:" + kKey30 + c.suffix, CryptoSuite::AesCm128HmacSha1_80);
    ASSERT_EQ(key.has_value(), c.usable);
    if (!c.usable) continue;
    EXPECT_EQ(key->lifetime, c.lifetime);
    EXPECT_EQ(key->mki, c.mki);
    // The key text ends at the first bar, so the bytes must be the same whatever follows.
    EXPECT_TRUE(key->key.bytes.equals(pattern(30, 1)));
  }
  EXPECT_TRUE(parse_crypto_key_param("INLINE:" + kKey30, CryptoSuite::AesCm128HmacSha1_80).has_value());
  EXPECT_FALSE(parse_crypto_key_param("inline" + kKey30, CryptoSuite::AesCm128HmacSha1_80).has_value());
  EXPECT_FALSE(parse_crypto_key_param("uri:" + kKey30, CryptoSuite::AesCm128HmacSha1_80).has_value());
}

TEST(Sdes, SeveralKeysEachNeedAnMki) {
  // The same key twice is accepted here because the MKIs differ. A receiver picks the key by the
  // MKI in a packet, so with two keys one without an MKI could not be named; a single key needs
  // none.
  std::string both = "1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey30 + "|1:1;inline:" + kKey30 + "|2:1";
  auto keys = decode(both);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->keys.size(), 2u);
  EXPECT_FALSE(decode("1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey30 + "|1:1;inline:" + kKey30).has_value());
  // A semicolon announces another key, and the empty one after it makes the whole list unusable.
  EXPECT_FALSE(decode("1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey30 + ";").has_value());
}

TEST(Sdes, SessionParameters) {
  // The minus in -FOO marks a parameter that may be skipped when unknown; LIFETIME=1 below has
  // none and is refused. Names ignore case and numbers may carry a plus. KDR ends at 24, and WSH
  // starts at 64 and must fit 32 bits.
  auto keys = decode("1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey30 + " KDR=24 UNENCRYPTED_SRTCP -FOO wsh=+64");
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->session_params.kdr, 24);
  EXPECT_TRUE(keys->session_params.unencrypted_srtcp);
  EXPECT_FALSE(keys->session_params.unencrypted_srtp);
  EXPECT_EQ(keys->session_params.wsh, 64u);
  for (const char* bad : {"KDR=25", "KDR=", "KDR=+", "WSH=63", "WSH=4294967296", "FEC_ORDER=FEC_SRTP", "FEC_KEY=x",
                          "LIFETIME=1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode("1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey30 + " " + bad).has_value());
  }
  // The first number is WSH and the second KDR, but the written order puts KDR first and WSH last.
  SdesSessionParams all{128, 3, true, true, true};
  EXPECT_EQ(write_crypto_session_params(all),
            (std::vector<std::string>{"KDR=3", "UNENCRYPTED_SRTP", "UNENCRYPTED_SRTCP", "UNAUTHENTICATED_SRTP",
                                      "WSH=128"}));
  EXPECT_EQ(parse_crypto_session_params(write_crypto_session_params(all)), all);
}

TEST(Sdes, WritingKeyParameters) {
  // A lifetime that is a power of two is written as one, so 1048576 gives 2^20 and even 1 gives
  // 2^0, while 1000 stays decimal.
  SdesKey key{SdesMki{1, 4}, 1048576, join_key_salt(pattern(16, 1), pattern(14, 17))};
  util::SecretBuffer text;
  write_crypto_key_params(key, text);
  EXPECT_EQ(text.text(), "inline:" + kKey30 + "|2^20|1:4");
  key.lifetime = 1000;
  key.mki.reset();
  util::SecretBuffer second;
  write_crypto_key_params(key, second);
  EXPECT_EQ(second.text(), "inline:" + kKey30 + "|1000");
  key.lifetime = 1;
  util::SecretBuffer third;
  write_crypto_key_params(key, third);
  EXPECT_TRUE(third.text().ends_with("|2^0"));
}

TEST(Sdes, WriteThenParseGivesTheSameKey) {
  CryptoKeys made(1, CryptoSuite::AesCm128HmacSha1_80, join_key_salt(pattern(16, 1), pattern(14, 17)));
  CryptoAttribute written = CryptoAttribute::write(made);
  std::string text(written.to_text());
  EXPECT_EQ(text, "1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey30);
  auto back = decode(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->keys[0].key.ct_eq(made.keys[0].key));
  EXPECT_EQ(back->tag, 1u);

  // Several keys with lifetimes, MKIs and session parameters survive too.
  CryptoKeys rich = made.clone();
  // With a second key on the way the first needs an MKI too, or the written text could not be
  // decoded again.
  rich.keys[0].mki = SdesMki{5, 2};
  rich.keys.push_back(SdesKey{SdesMki{6, 2}, 1u << 20, join_key_salt(pattern(16, 9), pattern(14, 99))});
  rich.session_params.kdr = 0;
  rich.session_params.wsh = 1024;
  auto rich_back = CryptoAttribute::parse(CryptoAttribute::write(rich).to_text())->decode_keys();
  ASSERT_TRUE(rich_back.has_value());
  ASSERT_EQ(rich_back->keys.size(), 2u);
  EXPECT_EQ(rich_back->keys[1].mki, (SdesMki{6, 2}));
  EXPECT_EQ(rich_back->keys[1].lifetime, 1u << 20);
  EXPECT_TRUE(rich_back->keys[1].key.ct_eq(rich.keys[1].key));
  EXPECT_EQ(rich_back->session_params, rich.session_params);
  EXPECT_EQ(CryptoAttribute::write(*rich_back), CryptoAttribute::write(rich));
}

TEST(Sdes, ConstantTimeKeyComparison) {
  KeySalt a = join_key_salt(pattern(16, 1), pattern(14, 17));
  KeySalt b = a.clone();
  EXPECT_TRUE(a.ct_eq(a));
  EXPECT_TRUE(a.ct_eq(b));
  // The last bit of the last byte is changed, so a comparison that ended early or looked only at
  // the 16 key bytes would miss it.
  b.bytes.mutable_view()[29] ^= 1;
  EXPECT_FALSE(a.ct_eq(b));
  KeySalt other_split = a.clone();
  // The 30 bytes are the same but split 15 and 15, which is a different key and salt, so the split
  // counts too.
  other_split.key_len = 15;
  EXPECT_FALSE(a.ct_eq(other_split));
  // One salt byte less makes 29 against 30; different lengths are unequal, even where the shorter
  // one is a prefix of the longer.
  KeySalt shorter = join_key_salt(pattern(16, 1), pattern(13, 17));
  EXPECT_FALSE(a.ct_eq(shorter));
}

TEST(Sdes, IteratorYieldsOnlyUsableCryptoAttributes) {
  // Tags 1 and 4 are usable. The others fail by the capital in the name, a missing value,
  // FEC_ORDER, and 30 bytes where the suite needs 46.
  std::vector<SdpAttribute> attributes = {
      SdpAttribute("crypto", "1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey30),
      SdpAttribute("Crypto", "2 AES_CM_128_HMAC_SHA1_80 inline:" + kKey30),
      SdpAttribute::property("crypto"),
      SdpAttribute("crypto", "3 AES_CM_128_HMAC_SHA1_80 inline:" + kKey30 + " FEC_ORDER=FEC_SRTP"),
      SdpAttribute("crypto", "4 AES_256_CM_HMAC_SHA1_80 inline:" + kKey46),
      SdpAttribute("crypto", "5 AES_256_CM_HMAC_SHA1_80 inline:" + kKey30),
  };
  // next passes over unusable entries and comes back empty only at the end; if it stopped at the
  // first bad one, tag 4 would be lost.
  CryptoAttributeIter it(attributes);
  std::vector<uint32_t> tags;
  while (auto keys = it.next()) tags.push_back(keys->tag);
  EXPECT_EQ(tags, (std::vector<uint32_t>{1, 4}));
}

}  // namespace
}  // namespace tavrin::sdp
