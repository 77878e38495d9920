// Published vectors: the f8 and counter-mode keystreams and the key
// derivation of RFC 3711 Appendix B, the AES-256 keystream and key
// derivation of RFC 6188 section 7, and the AEAD packets of RFC 7714
// sections 16 and 17 (with the corrected section 17 packet of its errata).
#include <gtest/gtest.h>

#include "rtp/srtp/receive_state.hpp"
#include "rtp/srtp/session_keys.hpp"
#include "rtp/srtp/srtp_context.hpp"
#include "rtp/srtp/transform_inputs.hpp"
#include "support.hpp"

namespace tavrin::srtp {
namespace {

using test::hex;
using test::to_hex;

TEST(PublishedVectors, F8KeystreamOfRfc3711B1) {
  const auto header = hex("806e5cba50681de55c621599");
  uint8_t iv[16];
  srtp_f8_iv(header.data(), 0xd462564a, iv);
  EXPECT_EQ(to_hex(iv), "006e5cba50681de55c621599d462564a");

  auto cipher = SrtpCipher::f8(hex("234829008467be186c3de14aae72d62c"), hex("32f2870d"));
  ASSERT_TRUE(cipher);
  auto data = hex("70736575646f72616e646f6d6e657373 20697320746865206e65787420626573 74207468696e67");
  ASSERT_TRUE(f8_xor(*cipher, iv, data));
  EXPECT_EQ(to_hex(data), "019ce7a26e7854014a6366aa95d4eefd1ad4172a14f9faf455b7f1d4b62bd08f562c0eef7c4802");
  ASSERT_TRUE(f8_xor(*cipher, iv, data));
  EXPECT_EQ(to_hex(data), to_hex(hex("70736575646f72616e646f6d6e65737320697320746865206e6578742062657374207468696e67")));
}

struct KeystreamCase {
  const char* name;
  const char* key;
  const char* first;  // blocks 0 to 2
  const char* last;   // blocks 0xfeff to 0xff01
};

TEST(PublishedVectors, CounterModeKeystreamsOfRfc3711B2AndRfc6188) {
  const KeystreamCase cases[] = {
      {"RFC 3711 B.2", "2B7E151628AED2A6ABF7158809CF4F3C",
       "E03EAD0935C95E80E166B16DD92B4EB4D23513162B02D0F72A43A2FE4A5F97AB41E95B3BB0A2E8DD477901E4FCA894C0",
       "EC8CDF7398607CB0F2D21675EA9EA1E4362B7C3C6773516318A077D7FC5073AE6A2CC3787889374FBEB4C81B17BA6C44"},
      {"RFC 6188 7.1", "57f82fe3613fd170a85ec93c40b1f0922ec4cb0dc025b58272147cc438944a98",
       "92bdd28a93c3f52511c677d08b5515a49da71b2378a854f67050756ded165bac63c4868b7096d88421b563b8c94c9a31",
       "cea518c90fd91ced9cbb18c078a547113dbc4814f4da5f00a08772b63c6a046d6eb246913062a16891433e97dd01a57f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cipher = SrtpCipher::counter_mode(hex(c.key));
    ASSERT_TRUE(cipher);
    // The session salt F0..FD with SSRC 0 and index 0 gives the RFC's IV.
    const SessionSalt salt(hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD"));
    uint8_t iv[16];
    srtp_counter_iv(salt, 0, 0, iv);
    EXPECT_EQ(to_hex(iv), "f0f1f2f3f4f5f6f7f8f9fafbfcfd0000");
    std::vector<uint8_t> keystream(65282 * 16);
    ASSERT_TRUE(aes_cm_xor(*cipher, iv, keystream));
    EXPECT_EQ(to_hex(std::span(keystream).first(48)), to_hex(hex(c.first)));
    EXPECT_EQ(to_hex(std::span(keystream).last(48)), to_hex(hex(c.last)));
  }
}

struct KdfCase {
  const char* name;
  const char* key;
  const char* salt;
  uint8_t label;
  const char* expected;
};

TEST(PublishedVectors, KeyDerivationOfRfc3711B3AndRfc6188) {
  const KdfCase cases[] = {
      {"B.3 cipher key", "E1F97A0D3E018BE0D64FA32C06DE4139", "0EC675AD498AFEEBB6960B3AABE6", 0,
       "C61E7A93744F39EE10734AFE3FF7A087"},
      {"B.3 cipher salt", "E1F97A0D3E018BE0D64FA32C06DE4139", "0EC675AD498AFEEBB6960B3AABE6", 2,
       "30CBBC08863D8C85D49DB34A9AE1"},
      {"B.3 auth key, 94 bytes", "E1F97A0D3E018BE0D64FA32C06DE4139", "0EC675AD498AFEEBB6960B3AABE6", 1,
       "CEBE321F6FF7716B6FD4AB49AF256A156D38BAA48F0A0ACF3C34E2359E6CDBCEE049646C43D9327AD175578EF7227098"
       "6371C10C9A369AC2F94A8C5FBCDDDC256D6E919A48B610EF17C2041E474035766B68642C59BBFC2F34DB60DBDFB2"},
      {"6188 7.2 cipher key", "f0f04914b513f2763a1b1fa130f10e2998f6f6e43e4309d1e622a0e332b9f1b6",
       "3b04803de51ee7c96423ab5b78d2", 0, "5ba1064e30ec51613cad926c5a28ef731ec7fb397f70a960653caf06554cd8c4"},
      {"6188 7.2 cipher salt", "f0f04914b513f2763a1b1fa130f10e2998f6f6e43e4309d1e622a0e332b9f1b6",
       "3b04803de51ee7c96423ab5b78d2", 2, "fa31791685ca444a9e07c6c64e93"},
      {"6188 7.2 auth key", "f0f04914b513f2763a1b1fa130f10e2998f6f6e43e4309d1e622a0e332b9f1b6",
       "3b04803de51ee7c96423ab5b78d2", 1, "fd9c32d39ed5fbb5a9dc96b30818454d1313dc05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SrtpMasterKey master(hex(c.key), hex(c.salt));
    std::vector<uint8_t> out(hex(c.expected).size());
    ASSERT_TRUE(srtp_kdf(master, c.label, 0, out));
    EXPECT_EQ(to_hex(out), to_hex(hex(c.expected)));
  }
}

// The RFC 7714 vectors give session keys and salts, not master keys.
SrtpContext aead_context(sdp::CryptoSuite suite, bool encrypt_rtcp = true) {
  const auto key = hex(suite == sdp::CryptoSuite::AeadAes128Gcm
                           ? "000102030405060708090a0b0c0d0e0f"
                           : "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto salt = hex("517569642070726f2071756f");
  SrtpParams params = test::params(suite);
  params.encrypt_rtcp = encrypt_rtcp;
  return SrtpContext::from_session_keys(params, *SrtpSessionKeys::from_parts(suite, key, salt, {}),
                                        *SrtpSessionKeys::from_parts(suite, key, salt, {}));
}

constexpr const char* kRtpPlain =
    "8040f17b 8041f8d3 5501a0b2 47616c6c 69612065 7374206f 6d6e6973 20646976 69736120 696e2070 61727465 73207472 6573";
constexpr const char* kRtcpPlain =
    "81c8000d 4d617273 4e545031 4e545032 52545020 0000042a 0000e930 4c756e61 deadbeef deadbeef deadbeef deadbeef "
    "deadbeef";

TEST(PublishedVectors, AeadSrtpOfRfc7714Section16) {
  const struct {
    sdp::CryptoSuite suite;
    const char* sealed;
  } cases[] = {
      {sdp::CryptoSuite::AeadAes128Gcm,
       "8040f17b 8041f8d3 5501a0b2 f24de3a3 fb34de6c acba861c 9d7e4bca be633bd5 0d294e6f 42a5f47a 51c7d19b 36de3adf "
       "8833899d 7f27beb1 6a9152cf 765ee439 0cce"},
      {sdp::CryptoSuite::AeadAes256Gcm,
       "8040f17b 8041f8d3 5501a0b2 32b1de78 a822fe12 ef9f78fa 332e33aa b1801238 9a58e2f3 b50b2a02 76ffae0f 1ba63799 "
       "b87b7aa3 db36dfff d6b0f9bb 7878d7a7 6c13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.suite));
    SrtpContext sender = aead_context(c.suite);
    auto buffer = hex(kRtpPlain);
    const size_t plain = buffer.size();
    buffer.resize(plain + 16);
    auto sealed = srtp_protect(sender, buffer, plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(to_hex(std::span(buffer).first(*sealed)), to_hex(hex(c.sealed)));

    SrtpReceiveState receiver(aead_context(c.suite));
    auto wire = hex(c.sealed);
    auto opened = srtp_unprotect(receiver, wire);
    ASSERT_TRUE(opened);
    EXPECT_EQ(to_hex(std::span(wire).first(*opened)), to_hex(hex(kRtpPlain)));
  }
}

TEST(PublishedVectors, AeadSrtcpOfRfc7714Section17) {
  const struct {
    const char* name;
    sdp::CryptoSuite suite;
    bool encrypt;
    const char* sealed;
  } cases[] = {
      {"17.1", sdp::CryptoSuite::AeadAes128Gcm, true,
       "81c8000d 4d617273 63e94885 dcdab67c a727d766 2f6b7e99 7ff5c0f7 6c06f32d c676a5f1 730d6fda 4ce09b46 86303ded "
       "0bb9275b c84aa458 96cf4d2f c5abf872 45d9eade 800005d4"},
      {"17.2", sdp::CryptoSuite::AeadAes256Gcm, true,
       "81c8000d 4d617273 d50ae4d1 f5ce5d30 4ba297e4 7d470c28 2c3ece5d bffe0a50 a2eaa5c1 110555be 8415f658 c61de047 "
       "6f1b6fad 1d1eb30c 4446839f 57ff6f6c b26ac3be 800005d4"},
      {"17.3, E = 0", sdp::CryptoSuite::AeadAes128Gcm, false,
       "81c8000d 4d617273 4e545031 4e545032 52545020 0000042a 0000e930 4c756e61 deadbeef deadbeef deadbeef deadbeef "
       "deadbeef 841dd968 3dd78ec9 2ae58790 125f62b3 000005d4"},
      {"17.4, E = 0", sdp::CryptoSuite::AeadAes256Gcm, false,
       "81c8000d 4d617273 4e545031 4e545032 52545020 0000042a 0000e930 4c756e61 deadbeef deadbeef deadbeef deadbeef "
       "deadbeef 91db4afb feee5a97 8fab4393 ed2615fe 000005d4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The vectors' SRTCP index is 0x5d4: that many packets go first.
    SrtpContext sender = aead_context(c.suite, c.encrypt);
    auto buffer = hex(kRtcpPlain);
    const size_t plain = buffer.size();
    buffer.resize(plain + 20);
    for (uint32_t i = 0; i < 0x5d4; ++i) {
      auto scratch = buffer;
      ASSERT_TRUE(srtcp_protect(sender, scratch, plain));
    }
    auto sealed = srtcp_protect(sender, buffer, plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(to_hex(std::span(buffer).first(*sealed)), to_hex(hex(c.sealed)));

    SrtpReceiveState receiver(aead_context(c.suite, c.encrypt));
    auto wire = hex(c.sealed);
    auto opened = srtcp_unprotect(receiver, wire);
    ASSERT_TRUE(opened);
    EXPECT_EQ(to_hex(std::span(wire).first(*opened)), to_hex(hex(kRtcpPlain)));
  }
}

}  // namespace
}  // namespace tavrin::srtp
