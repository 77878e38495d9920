// The SHA-256 PRF against the published TLS 1.2 vector and against libcrypto's
// TLS1-PRF, and the master secret, key block, Finished and SRTP exporter
// against the same PRF computed by libcrypto over the seeds each one must use.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "crypto/support/hex_bytes.hpp"
#include "dtls/key_schedule.hpp"
#include "dtls/prf.hpp"

namespace tavrin::dtls {
namespace {

using crypto::testing::from_hex;
using crypto::testing::hex;

// libcrypto's TLS 1.2 PRF with SHA-256 over label || seed.
std::vector<uint8_t> libcrypto_prf(std::span<const uint8_t> secret, std::string_view label,
                                   std::vector<uint8_t> seed_pieces, size_t size) {
  // TLS1-PRF in libcrypto has no separate label parameter, so the label bytes must go in front of
  // the seed by hand. Swapping the two would give a different stream.
  std::vector<uint8_t> seed(label.begin(), label.end());
  seed.insert(seed.end(), seed_pieces.begin(), seed_pieces.end());
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // OSSL_PARAM holds non-const pointers, which is why the digest name is a mutable array and the
  // secret is copied below. Both, and the seed, must stay alive until the derive call has read
  // them. A length of 0 tells the constructor to measure the string itself.
  char digest[] = "SHA256";
  std::vector<uint8_t> secret_copy(secret.begin(), secret.end());
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, secret_copy.data(),
                                                                 secret_copy.size()),
                               OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
                               OSSL_PARAM_construct_end()};
  std::vector<uint8_t> out(size);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. A failed derive is reported, the frees still run, and the caller's comparison then
  // fails too.
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// Sized once, then filled: GCC 12 at -O3 reads the growth path of a vector
// insert after a fixed-size start as a copy out of bounds.
std::vector<uint8_t> concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::vector<uint8_t> out(a.size() + b.size());
  // The inner copy returns where the bytes of a ended, and the outer copy continues from there
  // with b.
  std::ranges::copy(b, std::ranges::copy(a, out.begin()).out);
  return out;
}

TEST(TlsPrf, PublishedSha256VectorWholeInPiecesAndAcrossFills) {
  const auto secret = from_hex("9b63232436de25e783fae7d5b7c17e88");
  const auto seed = from_hex("a0ba9f936cda311827a6f796ffd5198c");
  const std::string expected =
      "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa0"
      "22f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66";
  // 100 bytes are three whole 32-byte HMAC-SHA256 blocks and 4 bytes of a fourth, so the last
  // block has to be cut.
  std::vector<uint8_t> whole(100);
  dtls_prf_sha256(secret, "test label", {seed}, whole);
  EXPECT_EQ(hex(whole), expected);
  EXPECT_EQ(whole, libcrypto_prf(secret, "test label", seed, 100));

  // The seed in three pieces, the output in uneven fills.
  std::vector<uint8_t> pieces(100);
  // The pieces are 3, 0 and 13 bytes. The empty middle one must change nothing, since the PRF sees
  // only the joined seed.
  TlsPrf prf(secret, "test label",
             {std::span(seed).first(3), std::span(seed).subspan(3, 0), std::span(seed).subspan(3)});
  // The fills are 1, 3, 7, 15, 31 and then 43 bytes, where min cuts the last step of 63 at the
  // end. They start at 0, 1, 4, 11, 26 and 57, so some stay inside a 32-byte block and others
  // cross one or two block ends. Bytes left over from a block must carry into the next fill.
  for (size_t at = 0, step = 1; at < pieces.size(); at += step, step = step * 2 + 1)
    prf.fill(std::span(pieces).subspan(at, std::min(step, pieces.size() - at)));
  EXPECT_EQ(hex(pieces), expected);

  // The second fill runs from byte 10 to byte 40, across the block end at 32. Forty bytes are 80
  // hex digits of the expected string.
  std::vector<uint8_t> ten_then_thirty(40);
  TlsPrf second(secret, "test label", {seed});
  second.fill(std::span(ten_then_thirty).first(10));
  second.fill(std::span(ten_then_thirty).subspan(10));
  EXPECT_EQ(hex(ten_then_thirty), expected.substr(0, 80));
}

TEST(TlsPrf, MatchesLibcryptoForLongSecretsAndOutputs) {
  std::mt19937 random(5246);
  // HMAC-SHA256 has a 64-byte block and hashes longer keys first, so 64 and 65 lie on either side
  // of that switch. The output sizes do the same around the 32-byte digest.
  for (size_t secret_size : {0, 1, 48, 64, 65, 200}) {
    for (size_t out_size : {1, 31, 32, 33, 64, 200}) {
      SCOPED_TRACE(std::to_string(secret_size) + " " + std::to_string(out_size));
      std::vector<uint8_t> secret(secret_size), seed(77);
      for (auto& b : secret) b = static_cast<uint8_t>(random());
      for (auto& b : seed) b = static_cast<uint8_t>(random());
      std::vector<uint8_t> ours(out_size);
      dtls_prf_sha256(secret, "key expansion", {seed}, ours);
      if (secret_size > 0) {  // libcrypto refuses an empty secret
        EXPECT_EQ(ours, libcrypto_prf(secret, "key expansion", seed, out_size));
      }
    }
  }
}

// Gives each test the same inputs, drawn from a fixed generator seed, and a master secret already
// derived from them.
class KeyScheduleTest : public ::testing::Test {
 protected:
  // The member initialisers have sized the buffers before this body runs, so the loops fill
  // existing bytes. The derivation has to come last, as it reads the four values filled above it.
  KeyScheduleTest() {
    std::mt19937 random(7627);
    for (auto& b : pre_master) b = static_cast<uint8_t>(random());
    for (auto& b : session_hash) b = static_cast<uint8_t>(random());
    for (auto& b : client_random) b = static_cast<uint8_t>(random());
    for (auto& b : server_random) b = static_cast<uint8_t>(random());
    master = derive_extended_master_secret(pre_master, session_hash, client_random, server_random);
  }
  std::vector<uint8_t> pre_master = std::vector<uint8_t>(32);
  std::vector<uint8_t> session_hash = std::vector<uint8_t>(32);
  HelloRandom client_random{}, server_random{};
  MasterSecret master;
};

TEST_F(KeyScheduleTest, ExtendedMasterSecretKeyBlockAndFinishedUseTheirLabelsAndSeeds) {
  ASSERT_TRUE(master.derived);
  // The seed is the session hash alone. The hello randoms passed to the derivation must not affect
  // these 48 bytes.
  const auto expected_master = libcrypto_prf(pre_master, "extended master secret", session_hash, 48);
  EXPECT_EQ(hex(master.secret.view()), hex(expected_master));

  // server_random before client_random.
  const auto block = libcrypto_prf(expected_master, "key expansion", concat(server_random, client_random), 40);
  // The key block takes just the master secret, so the randoms its seed needs have to travel
  // inside that object.
  const KeyBlock keys = key_block(master);
  // Joining the parts in stream order checks the layout: both write keys, then both IVs, client
  // before server, 40 bytes together.
  EXPECT_EQ(hex(keys.client_write_key.view()) + hex(keys.server_write_key.view()) + hex(keys.client_write_iv.view()) +
                hex(keys.server_write_iv.view()),
            hex(block));

  // Both sides hash the same transcript value, and the label alone separates them. The result is
  // 12 bytes.
  const auto client = finished_verify_data(master, DtlsSide::Client, session_hash);
  const auto server = finished_verify_data(master, DtlsSide::Server, session_hash);
  EXPECT_EQ(hex(client), hex(libcrypto_prf(expected_master, "client finished", session_hash, 12)));
  EXPECT_EQ(hex(server), hex(libcrypto_prf(expected_master, "server finished", session_hash, 12)));
}

TEST_F(KeyScheduleTest, SrtpExporterSplitsByProfile) {
  struct Case {
    uint16_t profile;
    // Sizes in bytes for one side. The exporter needs two of each, so profile 0x0001 takes 2 * 16
    // + 2 * 14 = 60 bytes and profile 0x0008 takes 2 * 32 + 2 * 12 = 88.
    size_t key, salt;
  };
  for (const Case c : {Case{0x0001, 16, 14}, Case{0x0002, 16, 14}, Case{0x0007, 16, 12}, Case{0x0008, 32, 12}}) {
    SCOPED_TRACE(c.profile);
    const auto material = dtls_export_srtp_keys(master, c.profile);
    ASSERT_TRUE(material.has_value());
    EXPECT_EQ(material->profile, c.profile);
    // client_random before server_random.
    const auto stream = libcrypto_prf(master.secret.view(), "EXTRACTOR-dtls_srtp",
                                      concat(client_random, server_random), 2 * c.key + 2 * c.salt);
    EXPECT_EQ(material->client_master_key.size(), c.key);
    EXPECT_EQ(material->server_master_salt.size(), c.salt);
    // The stream is cut as both keys and then both salts, not as a key and salt per side.
    EXPECT_EQ(hex(material->client_master_key.view()) + hex(material->server_master_key.view()) +
                  hex(material->client_master_salt.view()) + hex(material->server_master_salt.view()),
              hex(stream));
  }
  // An unlisted profile is refused even with a derived master. The last line has both faults and
  // expects IllegalValue, which fixes the order: the profile is checked before the master secret.
  EXPECT_EQ(dtls_export_srtp_keys(master, 0x0005).error(), DtlsError::IllegalValue);
  EXPECT_EQ(dtls_export_srtp_keys(MasterSecret{}, 0x0001).error(), DtlsError::NotKeyed);
  EXPECT_EQ(dtls_export_srtp_keys(MasterSecret{}, 0x0005).error(), DtlsError::IllegalValue);
}

}  // namespace
}  // namespace tavrin::dtls
