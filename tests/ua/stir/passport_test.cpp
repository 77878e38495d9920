// PASSporT signing: the header and claims in canonical JSON, the signature's
// determinism, the refusals of signing and of key loading (each key form that
// openssl can write and a signer cannot use, with its own reason), and the
// origination identifier's text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/openssl_chains.hpp"
#include "ua/stir/passport.hpp"
#include "util/base64.hpp"

namespace tavrin::stir {
namespace {

// A private scalar of 32 bytes, most significant first. Its leading 0xC9 is below the 0xFF that
// kOrder starts with, so it is in range.
const std::vector<uint8_t> kScalar = {0xC9, 0xAF, 0xA9, 0xD8, 0x45, 0xBA, 0x75, 0x16, 0x6B, 0x5C, 0x21,
                                      0x57, 0x67, 0xB1, 0xD6, 0x93, 0x4E, 0x50, 0xC3, 0xDB, 0x36, 0xE8,
                                      0x9B, 0x12, 0x7B, 0x8A, 0x62, 0x2B, 0x12, 0x0F, 0x67, 0x21};
// The first value that is too large for a scalar. The tests below refuse it as it stands and
// accept it with the last byte lowered from 0x51 to 0x50.
const std::vector<uint8_t> kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                     0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// A part that does not decode fails the test here and then yields an empty string, so the caller's
// comparison can go on without reading a missing value.
std::string decoded(std::string_view part) {
  auto bytes = util::base64url_decode(part);
  EXPECT_TRUE(bytes.has_value()) << part;
  return bytes ? std::string(bytes->text()) : std::string();
}

// Uses EXPECT_TRUE because ASSERT_TRUE returns without a value and cannot compile in a function
// that returns one. The key is moved out of the result that held it.
StirKey test_key() {
  auto key = StirKey::create(kScalar, "https://cert.example/sp.pem");
  EXPECT_TRUE(key.has_value());
  return *std::move(key);
}

// Setting both attest and origid is what makes this a SHAKEN claim. The identifier is given in
// upper case so that the tests can see it written in lower case.
PassportClaims shaken_claims() {
  PassportClaims claims;
  claims.orig = "15551234567";
  claims.dest = PassportParty::of_tn("15557654321");
  claims.iat = 1700000000;
  claims.attest = Attestation::B;
  claims.origid = parse_uuid("DE305D54-75B4-431B-ADB2-EB6B9E546014");
  return claims;
}

TEST(Passport, HeaderAndClaimsAreCanonicalJson) {
  // Canonical means members in alphabetical order with no blanks between them. The signature
  // covers these exact bytes, so a change in member order would change what is signed.
  auto jws = sign_passport(test_key(), shaken_claims());
  ASSERT_TRUE(jws.has_value());
  EXPECT_EQ(decoded(jws->header), R"({"alg":"ES256","ppt":"shaken","typ":"passport","x5u":"https://cert.example/sp.pem"})");
  EXPECT_EQ(decoded(jws->claims),
            R"({"attest":"B","dest":{"tn":["15557654321"]},"iat":1700000000,"orig":{"tn":"15551234567"},)"
            R"("origid":"de305d54-75b4-431b-adb2-eb6b9e546014"})");
  // 64 bytes of signature in base64url without '=' padding.
  EXPECT_EQ(jws->signature.size(), 86u);

  // Without attest and origid the header must lose its ppt member, and the claims must lose both
  // members instead of carrying nulls.
  PassportClaims plain = shaken_claims();
  plain.attest.reset();
  plain.origid.reset();
  plain.dest = PassportParty::of_uri("SIP:Bob:secret@Example.COM:5061;transport=tls?x=y");
  // Added after bob on purpose. The expected claims list alice first, so signing sorts the
  // destinations whatever order they were added in.
  plain.dest.uri.push_back("sip:alice@example.com");
  jws = sign_passport(test_key(), plain);
  ASSERT_TRUE(jws.has_value());
  EXPECT_EQ(decoded(jws->header), R"({"alg":"ES256","typ":"passport","x5u":"https://cert.example/sp.pem"})");
  EXPECT_EQ(decoded(jws->claims),
            R"({"dest":{"uri":["sip:alice@example.com","sip:bob@example.com"]},"iat":1700000000,)"
            R"("orig":{"tn":"15551234567"}})");
}

// An ECDSA signature made with a random nonce would differ from call to call, so equality here
// requires a nonce derived from the key and the message. The later iat guards against the opposite
// error, a signature that does not depend on the claims.
TEST(Passport, OneKeyAndOneClaimGiveOneSignature) {
  auto first = sign_passport(test_key(), shaken_claims());
  auto second = sign_passport(test_key(), shaken_claims());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->signature, second->signature);
  PassportClaims later = shaken_claims();
  later.iat += 1;
  EXPECT_NE(sign_passport(test_key(), later)->signature, first->signature);
}

TEST(Passport, SigningRefusesAnEmptyDestination) {
  PassportClaims claims = shaken_claims();
  // Leaves neither a number nor a URI, so there is nobody for the claim to name.
  claims.dest = {};
  auto jws = sign_passport(test_key(), claims);
  ASSERT_FALSE(jws.has_value());
  EXPECT_EQ(jws.error().text(), "no destination");
}

TEST(Passport, KeysOutsideTheGroupAndUrlsThatAreNotAbsolute) {
  // One less than the order is the largest scalar that loads. Zero and the order itself, just
  // outside the range at either end, are refused as NotP256Key.
  std::vector<uint8_t> below_order = kOrder;
  below_order.back() = 0x50;
  // 0x30 is also the byte that opens a DER SEQUENCE. The length of 32 has to be looked at first,
  // or about one raw key in 256 would be taken for DER.
  std::vector<uint8_t> starts_like_der = kScalar;
  starts_like_der[0] = 0x30;
  const std::string url = "https://cert.example/sp.pem";
  EXPECT_TRUE(load_stir_key(below_order, url).has_value());
  EXPECT_TRUE(load_stir_key(starts_like_der, url).has_value()) << "32 bytes are a scalar whatever they start with";
  auto zero = load_stir_key(std::vector<uint8_t>(32, 0), url);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), StirError::Kind::NotP256Key);
  EXPECT_EQ(load_stir_key(kOrder, url).error().kind(), StirError::Kind::NotP256Key);
  EXPECT_EQ(load_stir_key(kScalar, "cert.example/sp.pem").error().text(), "the certificate URI is not an absolute URI");
  // A bad key is reported before a bad URL.
  EXPECT_EQ(load_stir_key(std::vector<uint8_t>(31, 1), "no-scheme").error().text(), "not a P-256 private key");
}

TEST(Passport, EachUnusableKeyFormSaysWhatItIs) {
  TAVRIN_REQUIRE_OPENSSL_CHAINS();
  using test_support::OpensslChains;
  const std::string url = "https://cert.example/leaf.pem";
  const std::string prefix = "not a P-256 private key: ";
  // Where the loader recognises the form it adds a reason after the colon. Bytes it cannot
  // recognise, such as the 31 above, get the bare sentence.
  struct Case {
    const char* file;
    // PEM and DER files of one form expect the same text, so the encoding must not influence the
    // reason given. The last row is the fallback for a curve that has no name of its own in the
    // messages.
    std::string text;
  } cases[] = {
      {"key.encrypted.pem", prefix + "an encrypted PKCS#8 key, which has to be given decrypted"},
      {"key.encrypted.der", prefix + "an encrypted PKCS#8 key, which has to be given decrypted"},
      {"key.rsa.pem", prefix + "an RSA key"},
      {"key.rsa.p8.der", prefix + "an RSA key"},
      {"key.p384.pem", prefix + "a P-384 key"},
      {"key.p384.p8.pem", prefix + "a P-384 key"},
      {"key.ed25519.pem", prefix + "an Ed25519 key"},
      {"key.explicit.pem", prefix + "an EC key with explicit curve parameters, where P-256 must be named as prime256v1"},
      {"key.explicit.der", prefix + "an EC key with explicit curve parameters, where P-256 must be named as prime256v1"},
      {"key.k256.pem", prefix + "an EC key on another curve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto key = load_stir_key(OpensslChains::read(c.file), url);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().text(), c.text);
  }
  // The P-256 key those were made from loads.
  EXPECT_TRUE(load_stir_key(OpensslChains::read("leaf.key"), url).has_value());
}

TEST(Passport, OriginationIdentifiers) {
  auto id = parse_uuid("DE305D54-75B4-431B-ADB2-EB6B9E546014");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(format_uuid(*id), "de305d54-75b4-431b-adb2-eb6b9e546014");
  // In turn: one digit short, one digit too many, a first hyphen one place early with the total
  // length still 36, and a last character that is not hexadecimal. The third shows that hyphen
  // positions are checked as well as the length.
  for (const char* bad : {"de305d54-75b4-431b-adb2-eb6b9e54601", "de305d54-75b4-431b-adb2-eb6b9e5460144",
                          "de305d5-475b4-431b-adb2-eb6b9e546014", "de305d54-75b4-431b-adb2-eb6b9e54601g"}) {
    EXPECT_FALSE(parse_uuid(bad).has_value()) << bad;
  }
}

TEST(Passport, PartiesCompareUrisInCanonicalForm) {
  PassportParty party = PassportParty::of_uri("sip:Bob@Example.com;user=phone");
  EXPECT_EQ(party.uri, std::vector<std::string>{"sip:bob@example.com"});
  // The argument is put into canonical form as well, so the upper case and the port 5060 do not
  // prevent a match.
  EXPECT_TRUE(party.has_uri("SIP:bob@EXAMPLE.com:5060"));
  EXPECT_FALSE(party.has_uri("sip:carol@example.com"));
  EXPECT_TRUE(PassportParty::of_tn("15551234567").has_tn("15551234567"));
  // Numbers, unlike URIs, are compared as they stand, and a leading '+' is not removed.
  EXPECT_FALSE(PassportParty::of_tn("15551234567").has_tn("+15551234567"));
}

}  // namespace
}  // namespace tavrin::stir
