// The deterministic P-256 signer against the published vectors of RFC 6979
// (A.2.5, SHA-256) and against libcrypto in both directions: our signatures
// verify with libcrypto's EVP verifier under libcrypto's own key object, and
// libcrypto's randomized signatures verify with ours.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/ecdsa_p256.hpp"
#include "crypto/sha256.hpp"
#include "support/hex_bytes.hpp"

namespace tavrin::crypto {
namespace {

using testing::from_hex;
using testing::hex;

// A view without a copy: the text must outlive the span. The callers pass string literals.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

const std::vector<uint8_t> kVectorKey = from_hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");

TEST(EcdsaP256, Rfc6979VectorsGiveExactNonceAndSignature) {
  struct Case {
    const char* message;
    const char* k;
    const char* r;
    const char* s;
  };
  const Case cases[] = {
      {"sample", "a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60",
       "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {"test", "d16b6ae827f17175e040871a1c7ec3500192c4c92677336ec2537acaee0008e0",
       "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
  };
  const auto key = P256PrivateKey::from_scalar(kVectorKey);
  ASSERT_TRUE(key.has_value());
  // The uncompressed form: the tag 04, then x and y at 32 bytes each, 65 bytes in all.
  EXPECT_EQ(hex(key->public_point()),
            "04"
            "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
            "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  const auto public_key = P256PublicKey::from_point(key->public_point());
  ASSERT_TRUE(public_key.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Sha256Digest digest = sha256(std::string_view(c.message));
    // The nonce is checked on its own, so that a wrong derivation shows up apart from an error in
    // the curve arithmetic that yields r and s.
    EXPECT_EQ(hex(rfc6979_p256_nonce(kVectorKey, digest).view()), c.k);
    const EcdsaP256Signature signature = key->sign_digest(digest);
    EXPECT_EQ(hex(signature.r), c.r);
    EXPECT_EQ(hex(signature.s), c.s);
    // sign() hashes the message itself and returns DER. As the nonce depends only on key and
    // digest, the result must equal the encoded signature from sign_digest().
    const std::vector<uint8_t> der = key->sign(bytes_of(c.message));
    EXPECT_EQ(der, ecdsa_signature_der(signature));
    EXPECT_TRUE(public_key->verify(bytes_of(c.message), der));
    EXPECT_FALSE(public_key->verify(bytes_of("other"), der));
  }
}

TEST(EcdsaP256, DerSignatureUsesMinimalPositiveIntegers) {
  EcdsaP256Signature signature;
  signature.r.fill(0);
  signature.r[31] = 0x05;  // r = 5: one content byte
  signature.s.fill(0xFF);  // high bit set: a leading 00
  const std::vector<uint8_t> der = ecdsa_signature_der(signature);
  // Sequence 30 of 0x26 = 38 bytes: 02 01 05 takes 3, and 02 21 00 with 32 bytes of ff takes 35.
  // Without the leading 00 the second integer would read as negative.
  EXPECT_EQ(hex(der), "3026020105022100" + std::string(64, 'f'));
}

TEST(EcdsaP256, RefusesScalarsOutsideTheGroupAndPointsOffTheCurve) {
  // A private scalar must lie in 1 to n - 1, where n is this group order. The cases sit on the
  // edges: 0 and n are refused, n - 1 is accepted.
  const std::vector<uint8_t> order = from_hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  const std::vector<uint8_t> below_order = from_hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550");
  EXPECT_FALSE(P256PrivateKey::from_scalar(std::vector<uint8_t>(32, 0)).has_value());
  EXPECT_FALSE(P256PrivateKey::from_scalar(order).has_value());
  EXPECT_FALSE(P256PrivateKey::from_scalar(std::vector<uint8_t>(32, 0xFF)).has_value());
  // The value itself is in range; only the length of 31 bytes makes it refused.
  EXPECT_FALSE(P256PrivateKey::from_scalar(std::vector<uint8_t>(31, 0x01)).has_value());
  EXPECT_TRUE(P256PrivateKey::from_scalar(below_order).has_value());

  const auto key = P256PrivateKey::from_scalar(kVectorKey);
  ASSERT_TRUE(key.has_value());
  P256Point off_curve = key->public_point();
  // Changes the last byte of y and keeps x, so the length and the tag stay valid and only the
  // curve equation can fail.
  off_curve[64] ^= 1;
  EXPECT_FALSE(P256PublicKey::from_point(off_curve).has_value());
  P256Point compressed_tag = key->public_point();
  // 02 marks a compressed point, which is not accepted, here at the full 65 bytes and below cut to
  // 33.
  compressed_tag[0] = 0x02;
  EXPECT_FALSE(P256PublicKey::from_point(compressed_tag).has_value());
  EXPECT_FALSE(P256PublicKey::from_point(std::span(key->public_point()).first(33)).has_value());
}

// A libcrypto key pair and the same key as ours.
struct LibcryptoKey {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  // EVP_PKEY_free accepts null, so a failed key generation can still reach the test's assertion
  // and be destroyed normally.
  ~LibcryptoKey() { EVP_PKEY_free(pkey); }

  // The scalar is padded on the left to 32 bytes, because from_scalar refuses shorter input and a
  // number with a zero top byte would otherwise come out short. libcrypto allocates the BIGNUM, as
  // `priv` starts null, and it must be freed here.
  std::vector<uint8_t> scalar() const {
    BIGNUM* priv = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv), 1);
    std::vector<uint8_t> out(32);
    EXPECT_EQ(BN_bn2binpad(priv, out.data(), 32), 32);
    BN_clear_free(priv);
    return out;
  }

  std::vector<uint8_t> sign(std::span<const uint8_t> message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // In: the room in the buffer; out: the length written. A DER signature for P-256 takes at most
    // 2 + 2 x (2 + 33) = 72 bytes, so 80 is enough, and the resize below cuts off the rest.
    size_t size = 80;
    std::vector<uint8_t> out(size);
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey), 1);
    EXPECT_EQ(EVP_DigestSign(ctx, out.data(), &size, message.data(), message.size()), 1);
    EVP_MD_CTX_free(ctx);
    out.resize(size);
    return out;
  }

  bool verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey), 1);
    // Only 1 means a valid signature; 0 and the negative error codes for malformed input both
    // count as a refusal.
    const bool ok = EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }
};

TEST(EcdsaP256, ThousandRandomMessagesVerifyBothWaysWithLibcrypto) {
  // The seed fixes the messages, but libcrypto draws the keys anew in each run, so a failure need
  // not repeat with the same key.
  std::mt19937 random(6979);
  for (int round = 0; round < 10; ++round) {
    LibcryptoKey theirs;
    ASSERT_NE(theirs.pkey, nullptr);
    const auto ours = P256PrivateKey::from_scalar(theirs.scalar());
    ASSERT_TRUE(ours.has_value());
    const auto our_public = P256PublicKey::from_point(ours->public_point());
    ASSERT_TRUE(our_public.has_value());
    for (int i = 0; i < 100; ++i) {
      // 0 to 299 bytes, the empty message included.
      std::vector<uint8_t> message(random() % 300);
      for (auto& b : message) b = static_cast<uint8_t>(random());
      SCOPED_TRACE(hex(message));
      const std::vector<uint8_t> our_signature = ours->sign(message);
      ASSERT_TRUE(theirs.verify(message, our_signature));
      EXPECT_EQ(ours->sign(message), our_signature);  // deterministic
      // libcrypto's signature differs from ours for the same message because its nonce is random,
      // so the two can only be verified, not compared.
      ASSERT_TRUE(our_public->verify(message, theirs.sign(message)));
      // Appending a byte changes the message even when it is empty, where there would be no bit to
      // flip.
      message.push_back(0);
      EXPECT_FALSE(our_public->verify(message, our_signature));
    }
  }
}

}  // namespace
}  // namespace tavrin::crypto
