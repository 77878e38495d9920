// Fingerprint hashing against libcrypto, its text form, the reader of
// a=fingerprint values, and a=setup words.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "crypto/support/hex_bytes.hpp"
#include "dtls/fingerprint.hpp"

namespace tavrin::dtls {
namespace {

using crypto::testing::hex;

// The input is 300 equal bytes, not a real certificate, so the two digests agree only if
// dtls_fingerprint hashes the bytes exactly as given, without parsing them first.
TEST(Fingerprint, DigestsMatchLibcryptoAndTextRoundTrips) {
  const std::vector<uint8_t> der(300, 0x5A);
  struct Case {
    FingerprintAlgorithm algorithm;
    const EVP_MD* md;
    const char* name;
  };
  for (const Case c : {Case{FingerprintAlgorithm::Sha1, EVP_sha1(), "sha-1"},
                       Case{FingerprintAlgorithm::Sha256, EVP_sha256(), "sha-256"},
                       Case{FingerprintAlgorithm::Sha384, EVP_sha384(), "sha-384"},
                       Case{FingerprintAlgorithm::Sha512, EVP_sha512(), "sha-512"}}) {
    SCOPED_TRACE(c.name);
    // The buffer starts at the largest digest size because EVP_Digest reports the real length only
    // afterwards. The resize below cuts it to that length, 20 bytes for SHA-1; leftover zeros
    // would break the comparison.
    std::vector<uint8_t> expected(EVP_MAX_MD_SIZE);
    unsigned size = 0;
    ASSERT_EQ(EVP_Digest(der.data(), der.size(), expected.data(), &size, c.md, nullptr), 1);
    expected.resize(size);
    const CertificateFingerprint fingerprint = dtls_fingerprint(c.algorithm, der);
    EXPECT_EQ(hex(fingerprint.digest), hex(expected));
    const std::string text = fingerprint.fmt();
    // After the name come one space, two hex digits per byte and a colon between bytes: 1 + 2n +
    // (n - 1) = 3n. For SHA-1 that is 5 + 60 = 65 characters.
    EXPECT_EQ(text.size(), std::string(c.name).size() + 3 * size);
    EXPECT_EQ(text.substr(0, text.find(' ')), c.name);
    const auto parsed = parse_fingerprint_attribute(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, fingerprint);
  }
  // With no digest bytes the text is the bare name, without the separating space. The reader
  // refuses that form, as the next test shows.
  EXPECT_EQ((CertificateFingerprint{FingerprintAlgorithm::Sha256, {}}).fmt(), "sha-256");
  EXPECT_EQ((CertificateFingerprint{FingerprintAlgorithm::Sha1, {0x0A, 0xFF}}).fmt(), "sha-1 0A:FF");
}

TEST(Fingerprint, AttributeReaderRefusals) {
  std::string pairs32, pairs31;
  for (int i = 0; i < 32; ++i) {
    if (i) pairs32 += ':';
    pairs32 += "ab";
  }
  // Dropping the leading "ab:" leaves 31 well-formed pairs, one byte too few for SHA-256.
  pairs31 = pairs32.substr(3);
  struct Case {
    std::string text;
    std::optional<DtlsError> error;
  };
  // BadLength means clean hex pairs in the wrong number; a stray space, a doubled or trailing
  // colon, a non-hex digit or a three-digit group is IllegalValue, even where the count would fit.
  const Case cases[] = {
      {"SHA-256 " + pairs32, std::nullopt},
      {"sha-256 " + pairs31, DtlsError::BadLength},
      {"sha-256 " + pairs32 + ":ab", DtlsError::BadLength},
      {"sha-224 " + pairs32, DtlsError::UnknownHash},
      {"sha-256  " + pairs32, DtlsError::IllegalValue},
      {"sha-256", DtlsError::IllegalValue},
      {" sha-256 " + pairs32, DtlsError::IllegalValue},
      {"sha-256 ", DtlsError::IllegalValue},
      {"sha-256 " + pairs32 + ":", DtlsError::IllegalValue},
      {"sha-256 ab::" + pairs31, DtlsError::IllegalValue},
      {"sha-256 " + pairs32 + " ", DtlsError::IllegalValue},
      {"sha-256 " + pairs31 + ":g0", DtlsError::IllegalValue},
      {"sha-256 " + pairs31 + ":abc", DtlsError::IllegalValue},
      {"sha-1 " + std::string(20000, 'a'), DtlsError::IllegalValue},
  };
  for (const Case& c : cases) {
    // The trace is cut to 40 characters because the last case is over 20000 characters long.
    SCOPED_TRACE(c.text.substr(0, 40));
    const auto parsed = parse_fingerprint_attribute(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), *c.error);
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->algorithm, FingerprintAlgorithm::Sha256);
      EXPECT_EQ(parsed->digest, std::vector<uint8_t>(32, 0xAB));
    }
  }
}

// Letter case is ignored on reading, but the word must match whole, so a trailing space or an
// empty string gives nothing. Writing uses lower case.
TEST(Fingerprint, SetupWordsInAnyCaseOnly) {
  EXPECT_EQ(dtls_parse_setup("ACTPASS"), DtlsSetup::Actpass);
  EXPECT_EQ(dtls_parse_setup("active"), DtlsSetup::Active);
  EXPECT_EQ(dtls_parse_setup("Passive"), DtlsSetup::Passive);
  EXPECT_EQ(dtls_parse_setup("holdconn"), DtlsSetup::Holdconn);
  EXPECT_EQ(dtls_parse_setup("actpass "), std::nullopt);
  EXPECT_EQ(dtls_parse_setup(""), std::nullopt);
  EXPECT_EQ(dtls_setup_text(DtlsSetup::Actpass), "actpass");
}

}  // namespace
}  // namespace tavrin::dtls
