// Certificate chains and P-256 keys made by the openssl command line at run
// time, read back by the PEM and DER readers; the key readers' scalars against
// what `openssl ec -text` prints; and every failure of the certificate reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/peer_programs.hpp"
#include "ua/stir/pem.hpp"
#include "ua/stir/private_key.hpp"
#include "support/hex.hpp"

namespace tavrin::stir {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kFetchedMaxBytes = 262144;
constexpr size_t kFetchedMaxCertificates = 10;
constexpr size_t kNoLimit = SIZE_MAX;

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

using test_support::hex;

std::expected<std::vector<Bytes>, InfoFault> read_fetched(std::string_view text) {
  return read_pem_certificates(bytes_of(text), kFetchedMaxBytes, kFetchedMaxCertificates);
}

// A private directory of openssl-made files, shared by the tests of one process.
class OpensslFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-stir-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = new std::filesystem::path(pattern);
    const char* script =
        "set -e\n"
        "exec >/dev/null 2>&1\n"
        "p256='-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes'\n"
        "openssl req -x509 $p256 -keyout root.key -subj /CN=root -days 2 -out root.pem\n"
        "openssl req -new $p256 -keyout leaf.key -subj /CN=leaf -out leaf.csr\n"
        "openssl x509 -req -in leaf.csr -CA root.pem -CAkey root.key -set_serial 7 -days 2 -out leaf.pem\n"
        "openssl x509 -in leaf.pem -outform DER -out leaf.der\n"
        "openssl x509 -in root.pem -outform DER -out root.der\n"
        "openssl pkcs8 -topk8 -nocrypt -in leaf.key -outform DER -out leaf.p8.der\n"
        "openssl ec -in leaf.key -out leaf.sec1.pem\n"
        "openssl ec -in leaf.key -outform DER -out leaf.sec1.der\n"
        "openssl ec -in leaf.key -no_public -outform DER -out leaf.sec1.nopub.der\n"
        "openssl ec -in leaf.key -noout -text > leaf.text\n"
        "openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:x -in leaf.key -out leaf.encrypted.pem\n"
        "openssl ecparam -name secp384r1 -genkey -noout -out p384.sec1.pem\n"
        "openssl ec -in p384.sec1.pem -outform DER -out p384.sec1.der\n"
        "openssl pkcs8 -topk8 -nocrypt -in p384.sec1.pem -outform DER -out p384.p8.der\n";
    std::ofstream(*dir_ / "make.sh") << script;
    std::string command = "cd '" + dir_->string() + "' && sh make.sh";
    ok_ = std::system(command.c_str()) == 0;
  }

  static void TearDownTestSuite() {
    if (dir_ != nullptr) std::filesystem::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    TAVRIN_REQUIRE_PROGRAM("openssl", "openssl");
    ASSERT_NE(dir_, nullptr) << "no temporary directory";
    ASSERT_TRUE(ok_) << "openssl failed to make the fixtures";
  }

  static std::string file(const char* name) {
    std::ifstream in(*dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static Bytes file_bytes(const char* name) {
    std::string text = file(name);
    return Bytes(text.begin(), text.end());
  }

  // The private scalar `openssl ec -text` printed, as 64 hexadecimal digits.
  static std::string printed_scalar() {
    std::string text = file("leaf.text");
    size_t start = text.find("priv:");
    size_t end = text.find("pub:");
    std::string digits;
    for (size_t i = start + 5; i < end; ++i) {
      if (std::isxdigit(static_cast<unsigned char>(text[i]))) digits += static_cast<char>(std::tolower(text[i]));
    }
    while (digits.size() > 64 && digits.starts_with("00")) digits.erase(0, 2);
    return std::string(64 - std::min<size_t>(64, digits.size()), '0') + digits;
  }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline bool ok_ = false;
};

TEST_F(OpensslFiles, PemChainReadsAsTheDerCertificates) {
  Bytes leaf = file_bytes("leaf.der");
  Bytes root = file_bytes("root.der");
  std::string chain = "Subject: CN=leaf\nsome text openssl writes before the block\n" + file("leaf.pem") +
                      "\n\n" + file("root.pem");
  auto read = read_fetched(chain);
  ASSERT_TRUE(read.has_value()) << info_fault_text(read.error());
  EXPECT_EQ(*read, (std::vector<Bytes>{leaf, root}));

  // CRLF line ends and Unicode white space around the lines change nothing.
  std::string crlf;
  for (char c : chain) {
    if (c == '\n') crlf += " \xC2\xA0\r\n\xE3\x80\x80\t";
    else crlf += c;
  }
  auto from_crlf = read_fetched(crlf);
  ASSERT_TRUE(from_crlf.has_value());
  EXPECT_EQ(*from_crlf, *read);

  // What `openssl s_client -showcerts` prints: text that starts with " 0 s:",
  // ASCII '0' being the byte a DER SEQUENCE starts with, is still PEM.
  auto showcerts = read_fetched(" 0 s:CN = leaf\n   i:CN = root\n" + file("leaf.pem") + " 1 s:CN = root\n" +
                                file("root.pem"));
  ASSERT_TRUE(showcerts.has_value()) << info_fault_text(showcerts.error());
  EXPECT_EQ(*showcerts, (std::vector<Bytes>{leaf, root}));
  auto zero_first = read_fetched("0\n" + file("leaf.pem"));
  ASSERT_TRUE(zero_first.has_value()) << info_fault_text(zero_first.error());
  EXPECT_EQ(*zero_first, std::vector<Bytes>{leaf});

  // A key block before the certificate is skipped.
  auto with_key = read_fetched(file("leaf.key") + file("leaf.pem"));
  ASSERT_TRUE(with_key.has_value());
  EXPECT_EQ(*with_key, std::vector<Bytes>{leaf});
}

TEST_F(OpensslFiles, ConcatenatedDerReads) {
  Bytes leaf = file_bytes("leaf.der");
  Bytes root = file_bytes("root.der");
  std::string der = " \n\t" + file("leaf.der") + file("root.der");
  auto read = read_pem_certificates(bytes_of(der), kFetchedMaxBytes, kFetchedMaxCertificates);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (std::vector<Bytes>{leaf, root}));
  EXPECT_EQ(read_fetched(der + "\n"), std::unexpected(InfoFault::UnreadableCertificate));
  EXPECT_EQ(read_fetched(der + "0"), std::unexpected(InfoFault::UnreadableCertificate));
  EXPECT_EQ(read_fetched(der.substr(0, der.size() - 1)), std::unexpected(InfoFault::UnreadableCertificate));
}

TEST_F(OpensslFiles, CertificateCountAndSizeLimits) {
  std::string pem = file("leaf.pem");
  std::string der = file("leaf.der");
  std::string ten_pem;
  std::string ten_der;
  for (int i = 0; i < 10; ++i) {
    ten_pem += pem;
    ten_der += der;
  }
  auto ten = read_fetched(ten_pem);
  ASSERT_TRUE(ten.has_value());
  EXPECT_EQ(ten->size(), 10u);
  EXPECT_EQ(read_fetched(ten_pem + pem), std::unexpected(InfoFault::TooManyCertificates));
  ASSERT_TRUE(read_fetched(ten_der).has_value());
  EXPECT_EQ(read_fetched(ten_der + der), std::unexpected(InfoFault::TooManyCertificates));

  // Over the byte limit fails before anything is read; at it, the text is read.
  std::string padded = pem + std::string(kFetchedMaxBytes - pem.size(), '\n');
  EXPECT_TRUE(read_fetched(padded).has_value());
  EXPECT_EQ(read_fetched(padded + "\n"), std::unexpected(InfoFault::TooLarge));
  EXPECT_EQ(read_fetched(std::string(kFetchedMaxBytes + 1, ' ')), std::unexpected(InfoFault::TooLarge));

  // Trust anchors come without limits.
  std::string many;
  for (int i = 0; i < 30; ++i) many += pem;
  auto anchors = read_pem_certificates(bytes_of(many), kNoLimit, kNoLimit);
  ASSERT_TRUE(anchors.has_value());
  EXPECT_EQ(anchors->size(), 30u);
}

TEST_F(OpensslFiles, KeysGiveTheScalarOpensslPrints) {
  std::string scalar = printed_scalar();
  ASSERT_EQ(scalar.size(), 64u);

  // PKCS#8 PEM as `openssl req` wrote it, SEC1 PEM as `openssl ec` wrote it,
  // and a PEM file holding a certificate and then the key.
  for (const std::string& pem : {file("leaf.key"), file("leaf.sec1.pem"), file("leaf.pem") + file("leaf.sec1.pem"),
                                 file("leaf.encrypted.pem") + file("leaf.key")}) {
    auto der = read_pem_private_key(bytes_of(pem));
    ASSERT_TRUE(der.has_value()) << pem;
    auto key = read_private_key_der(der->view());
    ASSERT_TRUE(key.has_value()) << pem;
    EXPECT_EQ(hex(key->view()), scalar);
  }
  for (const char* name : {"leaf.p8.der", "leaf.sec1.der", "leaf.sec1.nopub.der"}) {
    Bytes der = file_bytes(name);
    auto key = read_private_key_der(der);
    ASSERT_TRUE(key.has_value()) << name;
    EXPECT_EQ(hex(key->view()), scalar) << name;
  }
  // Other curves and other blocks are refused.
  for (const char* name : {"p384.sec1.der", "p384.p8.der", "leaf.der"}) {
    EXPECT_FALSE(read_private_key_der(file_bytes(name)).has_value()) << name;
  }
  EXPECT_FALSE(read_pem_private_key(bytes_of(file("leaf.encrypted.pem"))).has_value());
  EXPECT_FALSE(read_pem_private_key(bytes_of(file("leaf.pem"))).has_value());
}

TEST(PemCertificates, Failures) {
  const std::string body = "MAA=";  // an empty SEQUENCE; the reader does not parse certificates
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  const std::string end = "-----END CERTIFICATE-----\n";
  struct Case {
    std::string input;
    std::optional<InfoFault> fault;
  };
  const std::vector<Case> cases = {
      {begin + body + "\n" + end, std::nullopt},
      {begin + "MA\n==\n\n" + end, std::nullopt},
      {"", InfoFault::NoCertificate},
      {" \t\r\n\f ", InfoFault::NoCertificate},
      {"hello\n", InfoFault::NoCertificate},
      {"-----BEGIN PRIVATE KEY-----\n" + body + "\n-----END PRIVATE KEY-----\n", InfoFault::NoCertificate},
      {begin + body + "\n-----END CERTIFICATX-----\n", InfoFault::UnreadableCertificate},
      {begin + body + "\n-----END CERTIFICATE----\n", InfoFault::UnreadableCertificate},
      {begin + body + "\n", InfoFault::UnreadableCertificate},
      {begin + "MAA\n" + end, InfoFault::UnreadableCertificate},
      {begin + "MA=A\n" + end, InfoFault::UnreadableCertificate},
      {begin + "MA-=\n" + end, InfoFault::UnreadableCertificate},
      {begin + body + "\xFF\n" + end, InfoFault::UnreadableCertificate},
      {"\xC3(" + begin + body + "\n" + end, InfoFault::UnreadableCertificate},
      {begin + std::string(32768, 'A') + "\n" + end, std::nullopt},  // a body at the limit
      {begin + std::string(32772, 'A') + "\n" + end, InfoFault::TooLarge},
      {"0", InfoFault::UnreadableCertificate},
      {std::string("\x30\x80", 2), InfoFault::UnreadableCertificate},
      {std::string("\x30\x00\x31\x00", 4), InfoFault::UnreadableCertificate},
      {std::string("\x30\x81\x05", 3) + "abcde", InfoFault::UnreadableCertificate},
      {std::string("\x30\x82\x00\x80", 4) + std::string(128, 'a'), InfoFault::UnreadableCertificate},
      {std::string("\x30\x03", 2) + "abc", std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto read = read_fetched(cases[i].input);
    if (cases[i].fault) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(info_fault_text(read.error()), info_fault_text(*cases[i].fault));
    } else {
      ASSERT_TRUE(read.has_value()) << info_fault_text(read.error());
      EXPECT_EQ(read->size(), 1u);
    }
  }
}

TEST(PemPrivateKey, Failures) {
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMAA=\n-----END PRIVATE KEY-----\n";
  auto read = read_pem_private_key(bytes_of(key));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(hex(read->view()), "3000");
  const std::vector<std::string> refused = {
      "",
      "no key here\n",
      "-----BEGIN PRIVATE KEY-----\nMAA=\n",
      "-----BEGIN PRIVATE KEY-----\nMAA=\n-----END EC PRIVATE KEY-----\n",
      "-----BEGIN PRIVATE KEY-----\nMAA\n-----END PRIVATE KEY-----\n",
      "-----BEGIN PRIVATE KEY-----\nMA A=\xFF\n-----END PRIVATE KEY-----\n",
      "-----BEGIN PUBLIC KEY-----\nMAA=\n-----END PUBLIC KEY-----\n",
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(read_pem_private_key(bytes_of(text)).has_value()) << text;
  }
  // A block of another label is dropped and the search goes on; empty lines
  // and white space inside a body line are skipped.
  auto second = read_pem_private_key(
      bytes_of("-----BEGIN X-----\nAAAA\n-----END X-----\n-----BEGIN EC PRIVATE KEY-----\n\nM A\n\nA=\n"
               "-----END EC PRIVATE KEY-----"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(hex(second->view()), "3000");
}

}  // namespace
}  // namespace tavrin::stir
