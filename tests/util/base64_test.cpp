// Base64 encoders against libcrypto's, and the strict decoders' refusals:
// lengths, stray padding, foreign characters and non-zero leftover bits.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "util/base64.hpp"

namespace tavrin::util {
namespace {

std::string text_of(const std::optional<SecretBuffer>& buffer) { return std::string(buffer->text()); }

TEST(Base64, EncodersAgreeWithLibcrypto) {
  std::vector<uint8_t> input;
  for (size_t n = 0; n < 200; ++n) {
    SCOPED_TRACE(n);
    std::string theirs(4 * ((n + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(theirs.data()), input.data(), static_cast<int>(n));
    theirs.resize(static_cast<size_t>(written));
    EXPECT_EQ(base64_encode(input), theirs);

    std::string url = theirs;
    while (!url.empty() && url.back() == '=') url.pop_back();
    for (char& c : url) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
    EXPECT_EQ(base64url_encode(input), url);

    auto back = base64_decode_padded(theirs);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->equals(input));
    auto url_back = base64url_decode(url);
    ASSERT_TRUE(url_back.has_value());
    EXPECT_TRUE(url_back->equals(input));

    input.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
}

TEST(Base64, Rfc4648TestVectors) {
  struct Vector {
    std::string bytes, standard, url;
  };
  const Vector vectors[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.bytes);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(v.bytes.data()), v.bytes.size());
    EXPECT_EQ(base64_encode(bytes), v.standard);
    EXPECT_EQ(base64url_encode(bytes), v.url);
    EXPECT_EQ(text_of(base64_decode_padded(v.standard)), v.bytes);
    EXPECT_EQ(text_of(base64url_decode(v.url)), v.bytes);
    EXPECT_EQ(text_of(base64_decode_with(v.url, Base64Alphabet::Standard)), v.bytes);
  }
}

TEST(Base64, EncodedLengths) {
  const std::vector<uint8_t> bytes(64, 0xFB);
  EXPECT_EQ(base64url_encode(std::span(bytes).first(1)).size(), 2u);
  EXPECT_EQ(base64url_encode(std::span(bytes).first(2)).size(), 3u);
  EXPECT_EQ(base64url_encode(std::span(bytes).first(3)).size(), 4u);
  EXPECT_EQ(base64url_encode(bytes).size(), 86u);
  EXPECT_EQ(base64url_encode(std::span(bytes).first(3)), "-_v7");
  EXPECT_EQ(base64_encode(std::span(bytes).first(3)), "+/v7");
}

TEST(Base64, AlphabetValues) {
  const std::string standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int c = 0; c < 256; ++c) {
    auto ch = static_cast<char>(c);
    auto s = standard.find(ch);
    auto u = url.find(ch);
    EXPECT_EQ(base64_standard_value(ch), s == std::string::npos ? std::nullopt : std::optional<uint8_t>(s)) << c;
    EXPECT_EQ(base64url_value(ch), u == std::string::npos ? std::nullopt : std::optional<uint8_t>(u)) << c;
  }
}

TEST(Base64, StrictDecodersRefuse) {
  struct Case {
    const char* text;
    bool padded;  // base64_decode_padded, else base64url_decode
  };
  const std::vector<Case> refused = {
      {"QUJDR", false},     // length leaving 1 over 4
      {"QR", false},        // the second of a two-character group has low bits set
      {"QUJ", false},       // the third of a three-character group has low bits set
      {"QQ==", false},      // padding is not URL-safe base64
      {"QU+D", false},      // '+' belongs to the standard alphabet
      {"QU/D", false},
      {"QU D", false},
      {"QUJD\n", false},
      {"QQ=A", true},       // '=' in the middle
      {"Q=QA", true},
      {"QUJDQQ", true},     // length 6: not a multiple of 4
      {"QQ", true},
      {"Q===", true},
      {"====", true},
      {"QR==", true},       // leftover bits after padding removal
      {"QU-D", true},       // '-' belongs to the URL-safe alphabet
      {"QU_D", true},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE((c.padded ? base64_decode_padded(c.text) : base64url_decode(c.text)).has_value());
  }
  // Two texts that differ only in the leftover bits never both decode.
  EXPECT_EQ(text_of(base64url_decode("QQ")), "A");
  EXPECT_FALSE(base64url_decode("QR").has_value());
  EXPECT_EQ(text_of(base64url_decode("QUI")), "AB");
  EXPECT_EQ(text_of(base64_decode_padded("QQ==")), "A");
  EXPECT_EQ(text_of(base64_decode_padded("QUI=")), "AB");
  EXPECT_EQ(text_of(base64_decode_padded("QUJD")), "ABC");
  EXPECT_EQ(text_of(base64_decode_with("-_v7", Base64Alphabet::UrlSafe)), "\xFB\xFB\xFB");
  EXPECT_EQ(text_of(base64_decode_with("+/v7", Base64Alphabet::Standard)), "\xFB\xFB\xFB");
  // Empty texts decode to nothing.
  EXPECT_TRUE(base64_decode_padded("")->empty());
  EXPECT_TRUE(base64url_decode("")->empty());
}

}  // namespace
}  // namespace tavrin::util
