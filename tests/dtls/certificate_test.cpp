// The library's own certificate: openssl's command line reads it and computes
// the same sha-256 fingerprint, libcrypto verifies its self-signature with the
// key it carries, and the same generator and time give the same bytes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/endpoint/seeded_rng.hpp"
#include "crypto/support/hex_bytes.hpp"
#include "dtls/certificate.hpp"
#include "dtls/fingerprint.hpp"
#include "support/peer_programs.hpp"

namespace tavrin::dtls {
namespace {

using crypto::testing::hex;

constexpr uint64_t kNow = 1797379200;  // 2026-12-16 00:00:00 UTC

endpoint::SeededRng media_generator(uint8_t fill) {
  endpoint::SeededRng::Seed seed{};
  seed.fill(fill);
  return endpoint::SeededRng(seed, true);
}

DtlsIdentity make_identity(uint8_t fill, uint64_t now = kNow) {
  auto media = media_generator(fill);
  auto identity = make_dtls_identity(media, now);
  EXPECT_TRUE(identity.has_value());
  return std::move(*identity);
}

TEST(DtlsCertificate, LibcryptoReadsItAndVerifiesTheSelfSignature) {
  const DtlsIdentity identity = make_identity(1);
  const uint8_t* cursor = identity.certificate.data();
  X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(identity.certificate.size()));
  ASSERT_NE(x509, nullptr);
  EXPECT_EQ(cursor, identity.certificate.data() + identity.certificate.size());
  EXPECT_EQ(X509_get_version(x509), 2);  // v3
  EVP_PKEY* key = X509_get0_pubkey(x509);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_verify(x509, key), 1);
  std::array<uint8_t, 65> point{};
  size_t point_size = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(key, "pub", point.data(), point.size(), &point_size), 1);
  EXPECT_EQ(hex(point), hex(identity.key.public_point()));
  char name[80] = {};
  X509_NAME_oneline(X509_get_subject_name(x509), name, sizeof name);
  EXPECT_STREQ(name, "/CN=Tavrin DTLS-SRTP");
  X509_free(x509);

  EXPECT_EQ(identity.fingerprint, fingerprint_sha256(identity.certificate).fmt());
  EXPECT_EQ(identity.fingerprint.size(), 103u);
  EXPECT_EQ(identity.not_after, static_cast<int64_t>(kNow + 2592000));
}

TEST(DtlsCertificate, OpensslCommandLineParsesItWithTheSameFingerprint) {
  TAVRIN_REQUIRE_PROGRAM("openssl", "openssl");
  const DtlsIdentity identity = make_identity(2);
  const std::string path = ::testing::TempDir() + "tavrin_dtls_certificate_" + std::to_string(getpid()) + ".der";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(identity.certificate.data()),
             static_cast<std::streamsize>(identity.certificate.size()));
  const auto output = test::command_output("openssl x509 -inform DER -in " + path +
                                           " -noout -fingerprint -sha256 -subject -startdate -enddate 2>&1");
  std::remove(path.c_str());
  ASSERT_TRUE(output.has_value());
  // "sha256 Fingerprint=AB:..." whatever the case of the name.
  const size_t equals = output->find("Fingerprint=");
  ASSERT_NE(equals, std::string::npos) << *output;
  EXPECT_EQ("sha-256 " + output->substr(equals + 12, 95), identity.fingerprint) << *output;
  EXPECT_NE(output->find("CN = Tavrin DTLS-SRTP"), std::string::npos) << *output;
  EXPECT_NE(output->find("notBefore=Nov 16 00:00:00 2026 GMT"), std::string::npos) << *output;
  EXPECT_NE(output->find("notAfter=Jan 15 00:00:00 2027 GMT"), std::string::npos) << *output;
}

TEST(DtlsCertificate, SameGeneratorAndTimeGiveTheSameCertificate) {
  const DtlsIdentity first = make_identity(3);
  const DtlsIdentity again = make_identity(3);
  const DtlsIdentity other = make_identity(4);
  EXPECT_EQ(first.certificate, again.certificate);
  EXPECT_NE(first.certificate, other.certificate);
  // After 2049 the validity switches to GeneralizedTime; after 9999 nothing is made.
  auto media = media_generator(5);
  const auto late = make_dtls_identity(media, 2524608000);
  ASSERT_TRUE(late.has_value());
  const std::string late_text(late->certificate.begin(), late->certificate.end());
  EXPECT_NE(late_text.find("\x18\x0f" "20500131000000Z"), std::string::npos);  // notAfter
  EXPECT_NE(late_text.find("\x17\x0d" "491202000000Z"), std::string::npos);    // notBefore
  auto media_far = media_generator(5);
  EXPECT_EQ(make_dtls_identity(media_far, UINT64_MAX).error(), DtlsError::TimeOutOfRange);
}

}  // namespace
}  // namespace tavrin::dtls
