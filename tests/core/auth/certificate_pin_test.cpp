// The certificate pin: its text forms and errors, the fingerprint verdict,
// and the validity dates read from hand-made DER and from certificates the
// openssl tool makes (its fingerprint line parses as a pin, its -dates line
// is the independent reading of the dates).
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/auth/certificate_pin.hpp"
#include "crypto/sha256.hpp"
#include "support/peer_programs.hpp"

namespace tavrin::auth {
namespace {

// Checks pin parsing, certificate matching and the reading of validity dates, first on hand-built
// bytes and then on certificates from the openssl tool. A pin is the SHA-256 of the complete DER
// bytes; check_certificate compares that hash and also reports the dates and their verdict for the
// given time. The hand-built part makes DER through element and outline and hashes it with pin_of.
// The fixture works in its own directory, where its check method converts a PEM file to DER, takes
// the pin and the dates from openssl's output and compares them with the library's reading.
std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

constexpr std::string_view kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Puts a colon before each pair but the first: "0123" becomes "01:23". With an odd number of
// digits the last group would have one.
std::string colon_pairs(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) out += std::string(i ? ":" : "") + std::string(hex.substr(i, 2));
  return out;
}

std::string upper(std::string text) {
  // The cast to unsigned char matters: std::toupper has undefined behaviour for negative values
  // other than EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(CertificatePin, EveryAcceptedForm) {
  CertificatePin expected{};
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Decodes the digits without the parser under test: for i = 1 the pair is "23", which gives
  // 0x23, or 35.
  for (size_t i = 0; i < 32; ++i) expected[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  const std::string forms[] = {
      hex,
      colon_pairs(hex),
      upper(colon_pairs(hex)),
      "SHA256 FINGERPRINT=" + upper(colon_pairs(hex)),
      "sha256 Fingerprint=" + colon_pairs(hex),
      "sha-256 " + upper(colon_pairs(hex)),
      "SHA-256 " + hex,
      "SHA256=" + hex,
      "sha256=" + hex,
      " \t\u00a0" + hex + "\u2003\n",         // Unicode white space around it
      "01 2:3" + hex.substr(4) + " : ",          // separators inside a byte and after the last
  };
  for (const std::string& form : forms) {
    auto pin = parse_certificate_pin(form);
    ASSERT_TRUE(pin) << form;
    EXPECT_EQ(*pin, expected) << form;
  }
}

TEST(CertificatePin, Errors) {
  struct Case {
    std::string text;
    PinError error;
  };
  // The label is judged apart from the digits: SHA_512 with 64 good digits is still OtherHash,
  // while a sha256 label before only 62 digits is NotHex. "SHA-256=" is also NotHex, although
  // "SHA-256 " and "SHA256=" are accepted forms.
  const Case cases[] = {
      {std::string(kHex.substr(0, 62)), PinError::NotHex},
      {std::string(kHex) + "01", PinError::NotHex},
      {"G" + std::string(kHex.substr(1)), PinError::NotHex},
      {"", PinError::NotHex},
      {"sha1=" + std::string(kHex.substr(0, 40)), PinError::OtherHash},
      {"SHA-1 " + colon_pairs(kHex.substr(0, 40)), PinError::OtherHash},
      {"md5 " + colon_pairs(kHex.substr(0, 32)), PinError::OtherHash},
      {"SHA_512=" + std::string(kHex), PinError::OtherHash},
      {"SHA-256=" + std::string(kHex), PinError::NotHex},
      {"sha256 " + std::string(kHex.substr(2)), PinError::NotHex},
      {"fingerprint=" + std::string(kHex.substr(2)), PinError::NotHex},
      {"sha 256=" + std::string(kHex), PinError::OtherHash},  // the label ends at the space
  };
  for (const Case& c : cases) {
    auto pin = parse_certificate_pin(c.text);
    ASSERT_FALSE(pin) << c.text;
    EXPECT_EQ(pin.error(), c.error) << c.text;
  }
  EXPECT_EQ(pin_error_text(PinError::NotHex), "a certificate pin is 32 bytes of hexadecimal, colons between them or not");
  EXPECT_EQ(pin_error_text(PinError::OtherHash), "a certificate pin is a SHA-256 fingerprint");
}

TEST(CertificatePin, Times) {
  struct Case {
    uint8_t tag;
    std::string_view text;
    std::optional<uint64_t> seconds;
  };
  // Tag 23 is UTCTime with a two-digit year, where 49 means 2049 and 50 means 1950; tag 24 is
  // GeneralizedTime with four digits. Another tag, a fraction, a zone offset or missing seconds
  // give no value.
  const Case cases[] = {
      {23, "700101000000Z", 0},
      {23, "491231235959Z", 2524607999},  // 2049
      {23, "500101000000Z", std::nullopt},  // 1950: before 1970
      {24, "19700101000001Z", 1},
      {24, "20240229120000Z", 1709208000},
      {24, "20240431000000Z", 1714521600},  // the 31st of April is the 1st of May
      {24, "20161231235960Z", 1483228800},  // a leap second
      {24, "20161231235961Z", 1483228800},  // counted as second 60
      {24, "20240101000000.5Z", std::nullopt},
      {24, "20240101000000+0100", std::nullopt},
      {24, "20241301000000Z", std::nullopt},
      {24, "20240100000000Z", std::nullopt},
      {24, "20240101240000Z", std::nullopt},
      {24, "20240101006000Z", std::nullopt},
      {23, "2401010000Z", std::nullopt},
      {4, "700101000000Z", std::nullopt},
      {24, "1969123123595Z", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(asn1_time_days(c.tag, bytes(c.text)), c.seconds) << c.text;
  // The day count starts at 1970-01-01 as day 0, and earlier dates give nothing instead of a
  // negative number.
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0u);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017u);
  EXPECT_FALSE(days_from_civil(1969, 12, 31));
  EXPECT_FALSE(days_from_civil(0, 2, 1));
}

// A certificate's outline in DER: the TBS sequence with an optional
// explicit version, serial, signature algorithm, issuer and the validity.
std::string element(uint8_t tag, const std::string& contents, bool long_length = false) {
  std::string out(1, static_cast<char>(tag));
  // Lengths below 0x80 fit in one byte; otherwise 0x82 announces two length bytes, high byte
  // first, so 200 becomes 82 00 C8. Contents must stay below 65536 bytes. long_length forces the
  // long form on short contents, which the reader has to accept too.
  if (long_length || contents.size() >= 0x80) {
    out += "\x82";
    out += static_cast<char>(contents.size() >> 8);
    out += static_cast<char>(contents.size() & 0xff);
  } else {
    out += static_cast<char>(contents.size());
  }
  return out + contents;
}

std::string outline(bool version, const std::string& not_before, const std::string& not_after) {
  // The version value 2 stands for version 3; for version 1 the element is left out completely.
  std::string tbs = version ? element(0xA0, element(0x02, "\x02")) : "";
  tbs += element(0x02, "\x01") + element(0x30, "alg") + element(0x30, "issuer", true);
  tbs += element(0x30, element(23, not_before) + element(24, not_after));
  tbs += element(0x30, "subject");
  // The text after the outer sequence checks that bytes following the certificate do not disturb
  // the reading of its dates.
  return element(0x30, element(0x30, tbs) + element(0x30, "sigalg")) + "trailing";
}

// Hashes whatever it is given, which lets the tests below obtain a matching pin even for junk or
// cut certificates.
CertificatePin pin_of(std::string_view der) { return crypto::sha256(der); }

TEST(CertificatePin, VerdictAndDates) {
  const std::string v3 = outline(true, "240101000000Z", "20250101000000Z");
  const uint64_t not_after = 1735689600;
  struct Case {
    uint64_t now;
    bool expired;
    bool not_yet_valid;
  };
  // Both bounds belong to the valid period: the certificate is still valid in the very second of
  // not_after, 1735689600, and expired one second later.
  const Case cases[] = {{1704067200, false, false}, {1704067199, false, true}, {not_after, false, false},
                        {not_after + 1, true, false}};
  for (const Case& c : cases) {
    PinCheck check = check_certificate(pin_of(v3), bytes(v3), c.now);
    ASSERT_TRUE(check.matched);
    EXPECT_EQ(check.not_before, 1704067200u);
    EXPECT_EQ(check.not_after, not_after);
    EXPECT_EQ(check.expired, c.expired) << c.now;
    EXPECT_EQ(check.not_yet_valid, c.not_yet_valid) << c.now;
  }
  // A version 1 certificate (no explicit version) reads the same way.
  const std::string v1 = outline(false, "240101000000Z", "20250101000000Z");
  EXPECT_EQ(check_certificate(pin_of(v1), bytes(v1), 0).not_after, not_after);
  // Another certificate: Mismatch. Bytes that hash to the pin but are no certificate: Match without dates.
  EXPECT_FALSE(check_certificate(pin_of(v1), bytes(v3), 0).matched);
  const std::string junk = "not a certificate";
  PinCheck odd = check_certificate(pin_of(junk), bytes(junk), 0);
  EXPECT_TRUE(odd.matched);
  EXPECT_FALSE(odd.not_before || odd.not_after || odd.expired || odd.not_yet_valid);
  // Truncated DER and odd times: Match without dates.
  for (size_t cut : {size_t{1}, size_t{10}, v3.size() - 20}) {
    std::string_view part = std::string_view(v3).substr(0, cut);
    PinCheck check = check_certificate(pin_of(part), bytes(part), 0);
    EXPECT_TRUE(check.matched && !check.not_after) << cut;
  }
  const std::string offset = outline(true, "240101000000Z", "20250101000000+0100");
  EXPECT_FALSE(check_certificate(pin_of(offset), bytes(offset), 0).not_after);
  // Element lengths: indefinite and five-byte lengths fail, over-long ones must fit.
  EXPECT_FALSE(der_element(bytes(std::string("\x30\x80\x00\x00", 4))));
  EXPECT_FALSE(der_element(bytes(std::string("\x30\x85\x00\x00\x00\x00\x01\x00", 8))));
  EXPECT_FALSE(der_element(bytes(std::string("\x30\x84\x00\x00\x00\x02\x00", 7))));
  // Four length bytes give the value 1, so "x" is the contents and "y" is left as the rest.
  auto padded = der_element(bytes(std::string("\x04\x84\x00\x00\x00\x01xy", 8)));
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->contents.size(), 1u);
  EXPECT_EQ(padded->rest.size(), 1u);
}

// -- Certificates made by the openssl tool --

class OpensslCertificate : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_PROGRAM("openssl", "openssl");
    // The process id and the test name keep simultaneous runs out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("tavrin-pin-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // dir_ is still empty when SetUp ended before setting it, and then there is nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  std::string run(const std::string& command) {
    auto out = test::command_output(command + " 2>/dev/null");
    EXPECT_TRUE(out) << command;
    return out.value_or("");
  }

  std::string read(const char* name) {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // "notBefore=Dec 16 09:00:00 2026 GMT" read with strptime and timegm.
  uint64_t openssl_date(const std::string& dates, const std::string& key) {
    size_t at = dates.find(key + "=");
    EXPECT_NE(at, std::string::npos) << dates;
    // The value runs from after the equals sign to the end of the line. With the example above, at
    // is 0, the key has 9 letters and the newline is at 34, so 34 - 0 - 9 - 1 gives the 24
    // characters of the date.
    std::string value = dates.substr(at + key.size() + 1, dates.find('\n', at) - at - key.size() - 1);
    std::tm tm{};
    EXPECT_NE(strptime(value.c_str(), "%b %d %H:%M:%S %Y GMT", &tm), nullptr) << value;
    // timegm reads the fields as UTC, whereas mktime would apply the machine's time zone.
    return static_cast<uint64_t>(timegm(&tm));
  }

  // Checks the certificate; gives its notAfter as openssl reads it.
  uint64_t check(const char* pem, const char* der) {
    run("openssl x509 -in " + path(pem) + " -outform DER -out " + path(der));
    const std::string certificate = read(der);
    EXPECT_FALSE(certificate.empty());
    const std::string fingerprint = run("openssl x509 -in " + path(pem) + " -noout -fingerprint -sha256");
    auto pin = parse_certificate_pin(fingerprint);
    EXPECT_TRUE(pin) << fingerprint;
    if (!pin) return 0;
    const std::string dates = run("openssl x509 -in " + path(pem) + " -noout -dates");
    const uint64_t not_before = openssl_date(dates, "notBefore");
    const uint64_t not_after = openssl_date(dates, "notAfter");

    // The first second of validity serves as the present, so the verdict does not depend on the
    // machine's clock.
    PinCheck now = check_certificate(*pin, bytes(certificate), not_before);
    EXPECT_TRUE(now.matched);
    EXPECT_EQ(now.not_before, not_before);
    EXPECT_EQ(now.not_after, not_after);
    EXPECT_FALSE(now.expired || now.not_yet_valid);
    // A pinned certificate is accepted when expired, and says so.
    PinCheck later = check_certificate(*pin, bytes(certificate), not_after + 1);
    EXPECT_TRUE(later.matched && later.expired && !later.not_yet_valid);
    // One flipped byte of the certificate: Mismatch.
    std::string flipped = certificate;
    flipped[flipped.size() / 2] ^= 1;
    EXPECT_FALSE(check_certificate(*pin, bytes(flipped), not_before).matched);
    return not_after;
  }

  std::filesystem::path dir_;
};

TEST_F(OpensslCertificate, SelfSignedVersion3) {
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=pbx.example -days 30 -keyout " +
      path("key.pem") + " -out " + path("cert.pem"));
  check("cert.pem", "cert.der");
}

TEST_F(OpensslCertificate, GeneralizedTimeBeyond2049) {
  // 12000 days is nearly 33 years, which passes the end of 2049 from any start after February
  // 2017. The bound 2524608000 is the first second of 2050, a year that UTCTime cannot express.
  run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=long.example -days 12000 -keyout " + path("key.pem") +
      " -out " + path("cert.pem"));
  EXPECT_GE(check("cert.pem", "cert.der"), 2524608000u) << "notAfter after 2049, written as GeneralizedTime";
}

TEST_F(OpensslCertificate, Version1WithoutExtensions) {
  run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=v1.example -keyout " +
      path("key.pem") + " -out " + path("req.pem"));
  run("openssl x509 -req -in " + path("req.pem") + " -signkey " + path("key.pem") + " -days 2 -out " +
      path("cert.pem"));
  // Confirms that openssl really wrote version 1; otherwise the test could pass without covering a
  // certificate that has no version field.
  ASSERT_NE(run("openssl x509 -in " + path("cert.pem") + " -noout -text").find("Version: 1 (0x0)"), std::string::npos);
  check("cert.pem", "cert.der");
}

}  // namespace
}  // namespace tavrin::auth
