// The form checks of a received PASSporT: every refusal they give, each from
// an input that causes it and in the order the checks run, and what a
// PASSporT that passes them (full or compact form) comes to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ua/stir/identity_header.hpp"
#include "ua/stir/passport_verify.hpp"
#include "util/base64.hpp"

namespace tavrin::stir {
namespace {

// The same text stands as x5u in kHeader. The two are compared exactly, so changing one means
// changing the other.
const std::string kUrl = "https://cert.example/sp.pem";
const std::string kHeader = R"({"alg":"ES256","ppt":"shaken","typ":"passport","x5u":"https://cert.example/sp.pem"})";
// Written without blanks, since claims_with finds its pieces by exact text.
const std::string kClaims =
    R"({"attest":"A","dest":{"tn":["15557654321"]},"iat":1700000000,"orig":{"tn":"15551234567"},)"
    R"("origid":"de305d54-75b4-431b-adb2-eb6b9e546014"})";

std::string b64(std::string_view text) {
  return util::base64url_encode({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// 64 bytes of value 1 give two halves that are neither zero nor past the group order, so they pass
// the form checks although nobody signed anything. The parameters let a test choose a wrong size
// or a fill that is out of range.
std::string signature_text(size_t size = 64, uint8_t fill = 1) {
  std::vector<uint8_t> bytes(size, fill);
  return util::base64url_encode(bytes);
}

// Builds a full-form value around the given JSON. params is appended as it stands, so it has to
// bring its own leading semicolon, as in ";alg=ES384".
std::string value_of(const std::string& header, const std::string& claims, const std::string& params = "") {
  return b64(header) + "." + b64(claims) + "." + signature_text() + ";info=<" + kUrl + ">" + params;
}

// The only scheme accepted for info is https, which is what makes the "http info" row fail.
VerifyPolicy https() { return VerifyPolicy{{"https"}, 60, false}; }

// "verified" means no more than that verify_identity gave a pending result. No certificate or
// public key takes part, which is why the made-up signature above gets this far. rebuild matters
// for the compact form and is left empty for full ones.
std::string outcome(const std::string& value, const std::optional<PassportClaims>& rebuild = std::nullopt,
                    const VerifyPolicy& policy = https()) {
  auto pending = verify_identity(policy, value, rebuild);
  return pending ? std::string("verified") : pending.error().text();
}

// The member goes in front of alg and must end with its own comma, as in "crit":[], or the result
// is not JSON.
std::string with_header_member(std::string member) {
  return R"({)" + member + R"("alg":"ES256","ppt":"shaken","typ":"passport","x5u":"https://cert.example/sp.pem"})";
}

// Replaces the first occurrence only: 1700000000 by -1 gives "iat":-1 and leaves the rest alone.
// If the text is not found, std::string::replace throws std::out_of_range, so a row with a typing
// error cannot pass on unchanged claims.
std::string claims_with(const std::string& replace, const std::string& by) {
  std::string claims = kClaims;
  claims.replace(claims.find(replace), replace.size(), by);
  return claims;
}

TEST(PassportVerify, EachFormRefusalFromAnInputThatCausesIt) {
  const std::string m = "malformed Identity header field: ";
  // Given for a member that is missing or of the wrong type, such as "alg":1. An alg that is a
  // string but names another algorithm has its own message, and so has a ppt of another extension.
  const std::string header_fault = m + "the PASSporT header";
  // Shared by the claim rows. 17e8 equals 1700000000 as a number and is still refused, because iat
  // must be plain digits. It must also fit 64 bits: 18446744073709551615 passes and one more does
  // not.
  const std::string claims_fault = m + "the PASSporT claims";
  // The padding-bit rows turn on the last character. Three characters carry 18 bits for 2 bytes,
  // so the 2 left over must be zero: "e30" ends in 110100 and decodes, "e31" ends in 110101 and is
  // refused. A signature's 86th character has 4 such bits, and 'B' sets one. "eyJ" has the same
  // fault, so its row gets the extension refusal only because ppt is judged before decoding.
  // Signatures of zeros or 0xFF have the right size and fail as out of range.
  struct Case {
    std::string name;
    std::string value;
    std::string error;
  } cases[] = {
      {"well formed", value_of(kHeader, kClaims), "verified"},
      {"http info", b64(kHeader) + "." + b64(kClaims) + "." + signature_text() + ";info=<http://cert.example/sp.pem>",
       "bad identity info: info names a scheme this verifier does not fetch from"},
      {"a byte outside the JWS alphabet", "!!!!." + b64(kClaims) + "." + signature_text() + ";ppt=div;info=<" +
                                                  kUrl + ">",
       m + "syntax"},
      // The ppt parameter is judged before anything is decoded.
      {"ppt parameter of another extension",
       "eyJ." + b64(kClaims) + "." + signature_text() + ";ppt=div;info=<" + kUrl + ">",
       "unsupported PASSporT extension"},
      {"header with '='", "eyJ=.e30." + signature_text() + ";info=<" + kUrl + ">", m + "syntax"},
      {"header with padding bits", "eyK." + b64(kClaims) + "." + signature_text() + ";info=<" + kUrl + ">",
       m + "not base64url"},
      {"header an array", value_of("[]", kClaims), m + "not a JSON object"},
      {"header followed by more", value_of(kHeader + " {}", kClaims), m + "not a JSON object"},
      {"no typ", value_of(R"({"alg":"ES256"})", kClaims), header_fault},
      {"typ with a space", value_of(R"({"alg":"ES256","typ":"passport "})", kClaims), header_fault},
      {"alg a number", value_of(R"({"alg":1,"typ":"passport"})", kClaims), header_fault},
      {"alg of another algorithm", value_of(R"({"alg":"RS256","typ":"passport"})", kClaims),
       "the PASSporT is not signed with ES256"},
      {"crit, even empty", value_of(with_header_member(R"("crit":[],)"), kClaims),
       m + "a critical header parameter"},
      {"ppt member of another extension", value_of(R"({"alg":"ES256","ppt":"div","typ":"passport","x5u":"https://cert.example/sp.pem"})", kClaims),
       "unsupported PASSporT extension"},
      {"ppt member not a string", value_of(R"({"alg":"ES256","ppt":1,"typ":"passport"})", kClaims), header_fault},
      {"SHAKEN without x5u", value_of(R"({"alg":"ES256","ppt":"shaken","typ":"passport"})", kClaims), header_fault},
      {"x5u not a string", value_of(R"({"alg":"ES256","typ":"passport","x5u":1})", kClaims), header_fault},
      {"alg parameter disagrees", value_of(kHeader, kClaims, ";alg=ES384"), m + "alg disagrees with the PASSporT"},
      {"ppt parameter on a plain PASSporT",
       value_of(R"({"alg":"ES256","typ":"passport"})", R"({"dest":{"tn":["1"]},"iat":1,"orig":{"tn":"2"}})", ";ppt=shaken"),
       m + "ppt disagrees with the PASSporT"},
      {"x5u differs from info in case", value_of(R"({"alg":"ES256","typ":"passport","x5u":"HTTPS://cert.example/sp.pem"})", kClaims),
       "bad identity info: x5u and info disagree"},
      {"claims not base64url", b64(kHeader) + ".e30+." + signature_text() + ";info=<" + kUrl + ">", m + "syntax"},
      {"claims with padding bits", b64(kHeader) + ".e31." + signature_text() + ";info=<" + kUrl + ">",
       m + "not base64url"},
      {"claims a string", value_of(kHeader, R"("x")"), m + "not a JSON object"},
      {"iat with an exponent", value_of(kHeader, claims_with("1700000000", "17e8")), claims_fault},
      {"iat negative", value_of(kHeader, claims_with("1700000000", "-1")), claims_fault},
      {"iat a string", value_of(kHeader, claims_with("1700000000", "\"1700000000\"")), claims_fault},
      {"iat the largest u64", value_of(kHeader, claims_with("1700000000", "18446744073709551615")), "verified"},
      {"iat one past the largest u64", value_of(kHeader, claims_with("1700000000", "18446744073709551616")),
       claims_fault},
      {"orig with only a uri", value_of(kHeader, claims_with(R"("orig":{"tn":"15551234567"})", R"("orig":{"uri":"sip:a@b"})")),
       claims_fault},
      {"orig tn of 16 digits", value_of(kHeader, claims_with("15551234567", "1555123456712345")), claims_fault},
      {"dest tn empty, no uri", value_of(kHeader, claims_with(R"({"tn":["15557654321"]})", R"({"tn":[]})")),
       claims_fault},
      {"dest with one uri", value_of(kHeader, claims_with(R"({"tn":["15557654321"]})", R"({"uri":["sip:b@c"]})")),
       "verified"},
      {"attest lower case", value_of(kHeader, claims_with(R"("attest":"A")", R"("attest":"a")")), claims_fault},
      {"attest D", value_of(kHeader, claims_with(R"("attest":"A")", R"("attest":"D")")), claims_fault},
      {"origid in braces",
       value_of(kHeader, claims_with("\"de305d54-75b4-431b-adb2-eb6b9e546014\"", "\"{de305d54-75b4-431b-adb2-eb6b9e546014}\"")),
       claims_fault},
      {"signature of 63 bytes", b64(kHeader) + "." + b64(kClaims) + "." + signature_text(63) + ";info=<" + kUrl + ">",
       m + "not an ES256 signature"},
      {"signature of 65 bytes", b64(kHeader) + "." + b64(kClaims) + "." + signature_text(65) + ";info=<" + kUrl + ">",
       m + "not an ES256 signature"},
      {"signature of zeros", b64(kHeader) + "." + b64(kClaims) + "." + signature_text(64, 0) + ";info=<" + kUrl + ">",
       "the PASSporT signature does not verify"},
      {"signature of 0xFF (scalars past the order)",
       b64(kHeader) + "." + b64(kClaims) + "." + signature_text(64, 0xFF) + ";info=<" + kUrl + ">",
       "the PASSporT signature does not verify"},
      {"signature with padding bits", b64(kHeader) + "." + b64(kClaims) + "." + signature_text().substr(0, 85) + "B" +
                                          ";info=<" + kUrl + ">",
       m + "not base64url"},
  };
  // Prints the row's name, as the value itself is mostly base64url and would not tell a reader
  // which case failed. EXPECT_EQ lets the remaining rows run.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.value), c.error) << c.name;
}

TEST(PassportVerify, InfoSchemesCompareWithoutCase) {
  // Only the scheme differs in case from x5u. Reaching the later x5u comparison proves that the
  // scheme check let HTTPS through, while that comparison itself does heed case.
  std::string value = b64(kHeader) + "." + b64(kClaims) + "." + signature_text() + ";info=<HTTPS://cert.example/sp.pem>";
  EXPECT_EQ(outcome(value), "bad identity info: x5u and info disagree") << "the scheme passed";
  // A policy built with no arguments does not even accept https, so a caller has to list the
  // schemes it wants.
  EXPECT_EQ(outcome(value_of(kHeader, kClaims), std::nullopt, VerifyPolicy{}),
            "bad identity info: info names a scheme this verifier does not fetch from");
}

TEST(PassportVerify, AFullFormComesToItsClaims) {
  auto pending = verify_identity(https(), value_of(kHeader, kClaims), std::nullopt);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->info, kUrl);
  // The signing input is the first two parts with their dot, exactly as received. The signature
  // was made over those bytes, and encoding the JSON anew could alter them.
  EXPECT_EQ(pending->signing_input, b64(kHeader) + "." + b64(kClaims));
  EXPECT_EQ(pending->claims.orig, "15551234567");
  EXPECT_EQ(pending->claims.dest.tn, std::vector<std::string>{"15557654321"});
  EXPECT_EQ(pending->claims.iat, 1700000000u);
  EXPECT_EQ(pending->claims.attest, Attestation::A);
  EXPECT_EQ(format_uuid(*pending->claims.origid), "de305d54-75b4-431b-adb2-eb6b9e546014");
  EXPECT_FALSE(pending->date.has_value());
  // A plain PASSporT may go without x5u, and its attest and origid are not read.
  auto plain = verify_identity(https(), value_of(R"({"alg":"ES256","typ":"passport"})", kClaims), std::nullopt);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->claims.attest.has_value());
}

TEST(PassportVerify, TheCompactFormIsRebuiltFromTheRequest) {
  PassportClaims request;
  request.orig = "15551234567";
  request.dest = PassportParty::of_tn("15557654321");
  request.iat = 1700000000;
  // Nothing stands before or between the two dots, so the header and claims have to come from the
  // request and the parameters.
  const std::string compact = ".." + signature_text() + ";info=<" + kUrl + ">";
  const std::string m = "malformed Identity header field: ";
  EXPECT_EQ(outcome(compact), m + "a compact form with nothing to rebuild it from");
  // In the full form the same parameter is reported as disagreeing with the PASSporT. Here there
  // is no header to disagree with, so the parameter itself is taken as the algorithm.
  EXPECT_EQ(outcome(compact + ";alg=ES384", request), "the PASSporT is not signed with ES256");
  EXPECT_EQ(outcome(compact + ";ppt=div", request), "unsupported PASSporT extension");
  // ppt=shaken needs attest and origid, and this request has neither, so the SHAKEN claims cannot
  // be rebuilt.
  EXPECT_EQ(outcome(compact + ";ppt=shaken", request), m + "a compact form with nothing to rebuild it from");
  PassportClaims nobody = request;
  // Rebuilt claims have to meet the same rule as received ones: without a destination they are
  // refused.
  nobody.dest = {};
  EXPECT_EQ(outcome(compact, nobody), m + "the PASSporT claims");

  auto pending = verify_identity(https(), compact + ";alg=ES256", request);
  ASSERT_TRUE(pending.has_value());
  // The rebuilt header takes its x5u from the info parameter and has no ppt, as none was given.
  // Both parts must match the signer's canonical JSON byte for byte, or a genuine signature over
  // them would fail.
  EXPECT_EQ(pending->signing_input,
            b64(R"({"alg":"ES256","typ":"passport","x5u":"https://cert.example/sp.pem"})") + "." +
                b64(R"({"dest":{"tn":["15557654321"]},"iat":1700000000,"orig":{"tn":"15551234567"}})"));
  EXPECT_EQ(pending->claims, request);

  // With both members set, the request that was refused above under ppt=shaken can be rebuilt. No
  // alg parameter is given this time, and ES256 is assumed.
  request.attest = Attestation::C;
  request.origid = parse_uuid("de305d54-75b4-431b-adb2-eb6b9e546014");
  pending = verify_identity(https(), compact + ";ppt=shaken", request);
  ASSERT_TRUE(pending.has_value());
  // Compares the header part alone, since these claims attest C where kClaims has A. A dot cannot
  // occur in base64url, so the first one found is the separator.
  EXPECT_EQ(pending->signing_input.substr(0, pending->signing_input.find('.')), b64(kHeader));
}

// Ties the two halves together: what sign_identity writes is read by verify_identity, so a change
// to the form on one side only fails here.
TEST(PassportVerify, WhatWeSignPassesTheFormChecks) {
  std::vector<uint8_t> scalar(32, 0x42);
  auto key = StirKey::create(scalar, kUrl);
  ASSERT_TRUE(key.has_value());
  PassportClaims claims;
  claims.orig = "15551234567";
  claims.dest = PassportParty::of_uri("sip:bob@example.com");
  // The numbers are deliberately out of order, next to a URI, to send both kinds of destination
  // through signing.
  claims.dest.tn = {"15557654321", "15550000000"};
  claims.iat = 1700000001;
  claims.attest = Attestation::B;
  claims.origid = parse_uuid("00000000-0000-4000-8000-000000000001");
  auto value = sign_identity(*key, claims);
  ASSERT_TRUE(value.has_value());
  auto pending = verify_identity(https(), *value, std::nullopt);
  ASSERT_TRUE(pending.has_value()) << pending.error().text();
  // Signing sorted the destinations, so the claims read back have 15550000000 first. The local
  // copy needs the same order before the comparison, which does depend on it.
  std::sort(claims.dest.tn.begin(), claims.dest.tn.end());
  EXPECT_EQ(pending->claims, claims);
}

}  // namespace
}  // namespace tavrin::stir
