// The certificate DER reader: length rules, the walk of our own certificate
// to its key, and refusals of altered certificates.
#include <gtest/gtest.h>

#include <vector>

#include "core/endpoint/seeded_rng.hpp"
#include "crypto/support/hex_bytes.hpp"
#include "dtls/certificate.hpp"
#include "dtls/der_reader.hpp"
#include "dtls/der_writer.hpp"

namespace tavrin::dtls {
namespace {

using crypto::testing::from_hex;

std::expected<DerElement, DtlsError> read(const std::vector<uint8_t>& bytes) {
  std::span<const uint8_t> input = bytes;
  return der_read_element(input);
}

TEST(DerReader, LengthRules) {
  struct Case {
    const char* hex;
    std::optional<DtlsError> error;
  };
  const Case cases[] = {
      {"", DtlsError::Truncated},
      {"04", DtlsError::Truncated},
      {"1f00", DtlsError::IllegalValue},
      {"0480", DtlsError::IllegalValue},
      {"04810500000000", DtlsError::IllegalValue},
      {"04820090", DtlsError::IllegalValue},
      {"04850000000001", DtlsError::TooLarge},
      {"0482", DtlsError::Truncated},
      {"040301", DtlsError::Truncated},
      {"040101", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto element = read(from_hex(c.hex));
    if (c.error) {
      ASSERT_FALSE(element.has_value());
      EXPECT_EQ(element.error(), *c.error);
    } else {
      ASSERT_TRUE(element.has_value());
    }
  }
  // Every length the writer makes reads back.
  for (size_t size : {0, 127, 128, 255, 256, 70000}) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(der_write_tlv(bytes, 0x04, std::vector<uint8_t>(size, 1)).has_value());
    const auto element = read(bytes);
    ASSERT_TRUE(element.has_value());
    EXPECT_EQ(element->contents.size(), size);
    EXPECT_EQ(element->whole.size(), bytes.size());
  }
  std::vector<uint8_t> bytes = from_hex("0201050400");
  std::span<const uint8_t> input = bytes;
  EXPECT_FALSE(der_optional(input, 0x04)->has_value());
  EXPECT_EQ(input.size(), 5u);
  EXPECT_EQ(der_expect(input, 0x04).error(), DtlsError::IllegalValue);
}

class CertificateReader : public ::testing::Test {
 protected:
  CertificateReader() {
    endpoint::SeededRng::Seed seed{};
    seed.fill(9);
    endpoint::SeededRng media(seed, true);
    identity = std::move(*make_dtls_identity(media, 1797379200));
  }
  DtlsIdentity identity{{}, {}, *crypto::P256PrivateKey::from_scalar(std::vector<uint8_t>(32, 1)), 0};
};

TEST_F(CertificateReader, ReadsOurCertificateKey) {
  const auto info = dtls_certificate_spki(identity.certificate);
  ASSERT_TRUE(info.has_value());
  const auto key = ec_public_key_from_spki(*info);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->point(), identity.key.public_point());

  std::vector<uint8_t> trailing = identity.certificate;
  trailing.push_back(0);
  EXPECT_EQ(dtls_certificate_spki(trailing).error(), DtlsError::TrailingBytes);
  EXPECT_EQ(dtls_certificate_spki(std::span(identity.certificate).first(100)).error(), DtlsError::Truncated);
}

TEST_F(CertificateReader, RefusesOtherCurvesAndPoints) {
  auto info = *dtls_certificate_spki(identity.certificate);
  const std::vector<uint8_t> other_curve = from_hex("06082a8648ce3d030108");
  CertificateKeyInfo changed = info;
  std::span<const uint8_t> other = other_curve;
  changed.parameters = *der_read_element(other);
  EXPECT_EQ(ec_public_key_from_spki(changed).error(), DtlsError::IllegalValue);
  changed = info;
  changed.parameters.reset();
  EXPECT_EQ(ec_public_key_from_spki(changed).error(), DtlsError::IllegalValue);
  changed = info;
  changed.public_key = info.public_key.first(33);
  EXPECT_EQ(ec_public_key_from_spki(changed).error(), DtlsError::BadPoint);
  std::vector<uint8_t> off_curve(info.public_key.begin(), info.public_key.end());
  off_curve[64] ^= 1;
  changed = info;
  changed.public_key = off_curve;
  EXPECT_EQ(ec_public_key_from_spki(changed).error(), DtlsError::BadPoint);
}

}  // namespace
}  // namespace tavrin::dtls
