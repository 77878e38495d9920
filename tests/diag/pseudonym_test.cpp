// Pseudonyms: the key from a salt or the media seed, names as 16 hex digits of
// HMAC-SHA256 (checked against libcrypto), address substitutes, and stability
// across redactors, logger renewals and stacks.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "crypto/hex.hpp"
#include "diag/logger.hpp"
#include "diag/pseudonym_key.hpp"
#include "diag/redactor.hpp"

namespace tavrin::diag {
namespace {

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::array<uint8_t, 32> libcrypto_hmac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length);
  EXPECT_EQ(length, 32u);
  return out;
}

util::SecretBuffer salted_key(std::string_view salt) {
  auto key = pseudonym_secret(bytes_of(salt));
  EXPECT_TRUE(key.has_value());
  return key ? std::move(*key) : util::SecretBuffer();
}

TEST(PseudonymKey, SaltGivesSaltAndLabelAndShortSaltsAreRefused) {
  std::string salt = "0123456789abcdef";
  util::SecretBuffer key = salted_key(salt);
  ASSERT_EQ(key.size(), salt.size() + kSaltLabelBytes);
  EXPECT_EQ(key.text().substr(0, salt.size()), salt);

  auto short_salt = pseudonym_secret(bytes_of("0123456789abcde"));
  ASSERT_FALSE(short_salt.has_value());
  EXPECT_EQ(short_salt.error().text(), "a pseudonym salt of 15 bytes is under the 16 a salt needs");
  EXPECT_EQ(pseudonym_secret({}).error().text(), "a pseudonym salt of 0 bytes is under the 16 a salt needs");
}

TEST(PseudonymKey, MediaSeedKeyIsHmacOfALabelUnderTheSeed) {
  std::array<uint8_t, 32> seed_a{};
  std::array<uint8_t, 32> seed_b{};
  seed_b[31] = 1;
  util::SecretBuffer a = pseudonym_key(seed_a);
  util::SecretBuffer b = pseudonym_key(seed_b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(a.equals(pseudonym_key(seed_a).view()));
  EXPECT_FALSE(a.equals(b.view()));
  // The same computation as HMAC-SHA256 over any label of the fixed length.
  std::string label(kSeedLabelBytes, 'x');
  EXPECT_TRUE(derive_pseudonym_key(seed_a, bytes_of(label)).equals(libcrypto_hmac(seed_a, bytes_of(label))));
}

TEST(Pseudonyms, NameIsTheFirstEightBytesOfHmacInLowerHex) {
  util::SecretBuffer key = salted_key("a salt of twenty bytes");
  Redactor redactor(key.view());
  for (std::string_view name : {"alice", "Alice", "", "+14155550100", "b\xc3\xa9la"}) {
    SCOPED_TRACE(name);
    std::array<uint8_t, 32> expected = libcrypto_hmac(key.view(), bytes_of(name));
    std::string pseudonym = redactor.redact_pseudonym_name(name);
    EXPECT_EQ(pseudonym, crypto::to_lower_hex(std::span<const uint8_t>(expected.data(), 8)));
    EXPECT_EQ(pseudonym.size(), 16u);
    for (char c : pseudonym) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));
    // A second look-up is served by the cache and agrees.
    EXPECT_EQ(redactor.redact_pseudonym_name(name), pseudonym);
  }
  EXPECT_NE(redactor.redact_pseudonym_name("alice"), redactor.redact_pseudonym_name("Alice"));
}

TEST(Pseudonyms, AddressSubstitutesAreTheLeadingBytesOfHmacOverTheOctets) {
  util::SecretBuffer key = salted_key("another salt, 24 bytes!!");
  Redactor redactor(key.view());
  std::array<uint8_t, 4> v4{192, 0, 2, 1};
  std::array<uint8_t, 32> mac4 = libcrypto_hmac(key.view(), v4);
  EXPECT_EQ(redactor.redact_pseudonym_ipv4(v4), (std::array<uint8_t, 4>{mac4[0], mac4[1], mac4[2], mac4[3]}));
  std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  std::array<uint8_t, 32> mac6 = libcrypto_hmac(key.view(), v6);
  std::array<uint8_t, 16> expected6{};
  std::copy_n(mac6.begin(), 16, expected6.begin());
  EXPECT_EQ(redactor.redact_pseudonym_ipv6(v6), expected6);
  EXPECT_EQ(redactor.redact_pseudonym_ipv6(v6), expected6);
}

TEST(Pseudonyms, StableAcrossRedactorsAndStacksGivenOneSalt) {
  // Two stacks with one salt and different media seeds: the seed plays no
  // part once a salt is given. A salt over 33 bytes makes a key over the
  // 64-byte block, which HMAC first hashes.
  for (std::string salt : {std::string("sixteen byte slt"), std::string(40, 's')}) {
    SCOPED_TRACE(salt.size());
    util::SecretBuffer first = salted_key(salt);
    util::SecretBuffer second = salted_key(salt);
    Redactor a(first.view());
    Redactor b(second.view());
    EXPECT_EQ(a.redact_pseudonym_name("bob"), b.redact_pseudonym_name("bob"));
    EXPECT_EQ(a.redact("call from sip:bob@198.51.100.7"), b.redact("call from sip:bob@198.51.100.7"));
    EXPECT_EQ(a.redact_pseudonym_name("bob"),
              crypto::to_lower_hex(std::span<const uint8_t>(libcrypto_hmac(first.view(), bytes_of("bob")).data(), 8)));
  }
  // Without a salt, different seeds give different pseudonyms.
  std::array<uint8_t, 32> seed_a{1};
  std::array<uint8_t, 32> seed_b{2};
  util::SecretBuffer key_a = pseudonym_key(seed_a);
  util::SecretBuffer key_b = pseudonym_key(seed_b);
  Redactor a(key_a.view());
  Redactor b(key_b.view());
  EXPECT_NE(a.redact_pseudonym_name("bob"), b.redact_pseudonym_name("bob"));
}

TEST(Pseudonyms, StableAcrossTheLoggersRedactorRenewal) {
  util::SecretBuffer key = salted_key("renewal salt 16b");
  Logger logger(key.view());
  std::vector<std::string> messages;
  logger.set_sink(std::make_shared<const LogSinkFunction>([&](const LogRecord& r) { messages.push_back(r.message); }),
                  3);
  util::Instant now;
  // 4100 records, 10 ms apart so that the rate limit admits each, flushed as
  // they go so that the queue never fills: the redactor is renewed after the
  // 4096th.
  for (int i = 0; i < 4100; ++i) {
    now = now.saturating_add(util::Duration::from_millis(10));
    logger.push(3, LogTarget::Call, now, [](std::string& m) { m = "call from sip:carol@192.0.2.44:5060"; });
    logger.flush();
  }
  ASSERT_EQ(messages.size(), 4100u);
  EXPECT_EQ(messages.front(), messages.back());
  EXPECT_EQ(messages[4095], messages[4096]);
  EXPECT_EQ(messages.front().find("carol"), std::string::npos);
  EXPECT_EQ(messages.front().find("192.0.2.44"), std::string::npos);
  EXPECT_NE(messages.front().find(":5060"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::diag
