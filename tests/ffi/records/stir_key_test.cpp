// The signing key an account names, in each form it may take: a bare P-256
// scalar, an EC private key and a PKCS#8 key, in DER and PEM. The key files
// and the scalar they hold were written by the openssl command-line tool.
#include <gtest/gtest.h>

#include <expected>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "ua/stir/passport.hpp"

namespace {

// The scalar of an account's key bytes, as the account check loads them.
std::expected<tavrin::util::SecretBuffer, tavrin::stir::StirError> load_stir_key(std::span<const uint8_t> bytes) {
  auto key = tavrin::stir::load_stir_key(bytes, "https://cert.example/sp.pem");
  if (!key) return std::unexpected(key.error());
  return tavrin::util::SecretBuffer(key->key().scalar());
}

std::vector<uint8_t> data_file(const std::string& name) {
  std::ifstream in(std::string(TAVRIN_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> scalar_from_hex() {
  std::vector<uint8_t> hex = data_file("stir_key.scalar.hex");
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.begin() + i, hex.begin() + i + 2), nullptr, 16)));
  }
  return bytes;
}

TEST(StirKey, EveryFormGivesTheSameScalar) {
  std::vector<uint8_t> scalar = scalar_from_hex();
  ASSERT_EQ(scalar.size(), 32u);
  for (const char* file : {"stir_key.pem", "stir_key.ec.der", "stir_key.pk8.der", "stir_key.pk8.pem"}) {
    SCOPED_TRACE(file);
    std::vector<uint8_t> bytes = data_file(file);
    ASSERT_FALSE(bytes.empty());
    auto key = load_stir_key(bytes);
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(key->equals(scalar));
    bytes.resize(bytes.size() / 2);
    EXPECT_FALSE(load_stir_key(bytes).has_value());
  }
  auto bare = load_stir_key(scalar);
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->equals(scalar));
}

TEST(StirKey, ScalarOutsideTheGroupIsRefused) {
  std::vector<uint8_t> order = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
  EXPECT_FALSE(load_stir_key(order).has_value());
  order.back() = 0x50;
  EXPECT_TRUE(load_stir_key(order).has_value());
  EXPECT_FALSE(load_stir_key(std::vector<uint8_t>(32, 0)).has_value());
  EXPECT_FALSE(load_stir_key(std::vector<uint8_t>(31, 1)).has_value());
}

}  // namespace
