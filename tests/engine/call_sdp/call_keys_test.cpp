// SDES keys and ICE credentials of a call: key and salt lengths per suite and
// the blocks drawn for them, the salt's place in the block (checked against
// SHA-256 from libcrypto over a fixed seed), the offer's crypto lines, the
// choice among the far end's lines as a table, the answer's line, the keys
// an offer or an answer carries, how an answered key compares with the
// previous one, DTLS-SRTP profiles and local ICE credentials.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <string>
#include <vector>

#include "core/sdp/parser.hpp"
#include "engine/sdp/call_keys.hpp"
#include "util/base64.hpp"

namespace tavrin::call_sdp {
namespace {

using sdp::CryptoSuite;

endpoint::SeededRng fixed_rng() {
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
  return endpoint::SeededRng(seed, false);
}

// SHA-256(seed || big-endian counter), the generator's block without erasure.
std::array<uint8_t, 32> reference_block(uint64_t counter) {
  std::array<uint8_t, 40> input{};
  for (size_t i = 0; i < 32; ++i) input[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < 8; ++i) input[32 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  std::array<uint8_t, 32> out{};
  SHA256(input.data(), input.size(), out.data());
  return out;
}

std::vector<uint8_t> bytes_of(std::span<const uint8_t> span) { return {span.begin(), span.end()}; }

TEST(CallSdpKeys, KeyAndSaltLengthsAndBlocksPerSuite) {
  struct Row {
    CryptoSuite suite;
    size_t key;
    size_t salt;
    uint64_t blocks;
  };
  const std::vector<Row> rows = {
      {CryptoSuite::AesCm128HmacSha1_80, 16, 14, 1}, {CryptoSuite::AesCm128HmacSha1_32, 16, 14, 1},
      {CryptoSuite::F8_128HmacSha1_80, 16, 14, 1},   {CryptoSuite::Aes256CmHmacSha1_80, 32, 14, 2},
      {CryptoSuite::Aes256CmHmacSha1_32, 32, 14, 2}, {CryptoSuite::AeadAes128Gcm, 16, 12, 1},
      {CryptoSuite::AeadAes256Gcm, 32, 12, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(sdp::crypto_suite_name(row.suite)));
    endpoint::SeededRng rng = fixed_rng();
    sdp::KeySalt key = new_sdes_key(row.suite, rng);
    EXPECT_EQ(key.key().size(), row.key);
    EXPECT_EQ(key.salt().size(), row.salt);
    EXPECT_EQ(rng.counter(), row.blocks);
  }
}

// Replay depends on where the salt is taken from: the salt follows the key in
// the first block for the 16-byte keys, and opens the second block for the
// 32-byte keys.
TEST(CallSdpKeys, SaltPositionIsPinnedFromAFixedSeed) {
  const auto first = reference_block(0);
  const auto second = reference_block(1);
  {
    endpoint::SeededRng rng = fixed_rng();
    sdp::KeySalt key = new_sdes_key(CryptoSuite::AesCm128HmacSha1_80, rng);
    EXPECT_EQ(bytes_of(key.key()), std::vector<uint8_t>(first.begin(), first.begin() + 16));
    EXPECT_EQ(bytes_of(key.salt()), std::vector<uint8_t>(first.begin() + 16, first.begin() + 30));
  }
  {
    endpoint::SeededRng rng = fixed_rng();
    sdp::KeySalt key = new_sdes_key(CryptoSuite::AeadAes128Gcm, rng);
    EXPECT_EQ(bytes_of(key.salt()), std::vector<uint8_t>(first.begin() + 16, first.begin() + 28));
  }
  {
    endpoint::SeededRng rng = fixed_rng();
    sdp::KeySalt key = new_sdes_key(CryptoSuite::AeadAes256Gcm, rng);
    EXPECT_EQ(bytes_of(key.key()), std::vector<uint8_t>(first.begin(), first.end()));
    EXPECT_EQ(bytes_of(key.salt()), std::vector<uint8_t>(second.begin(), second.begin() + 12));
  }
}

TEST(CallSdpKeys, OfferLinesCountTagsFromOne) {
  endpoint::SeededRng rng = fixed_rng();
  std::vector<SdesKeyEntry> keys;
  keys.push_back({CryptoSuite::AesCm128HmacSha1_80, new_sdes_key(CryptoSuite::AesCm128HmacSha1_80, rng)});
  keys.push_back({CryptoSuite::AeadAes256Gcm, new_sdes_key(CryptoSuite::AeadAes256Gcm, rng)});
  std::vector<sdp::SdpAttribute> lines;
  for (const sdp::CryptoAttribute& line : offer_crypto_lines(keys)) lines.push_back(line.to_attribute());
  ASSERT_EQ(lines.size(), 2u);
  const std::string first_key = util::base64_encode(keys[0].key.bytes.view());
  EXPECT_EQ(lines[0].name, "crypto");
  EXPECT_EQ(std::string(*lines[0].value), "1 AES_CM_128_HMAC_SHA1_80 inline:" + first_key);
  EXPECT_EQ(std::string(*lines[1].value).substr(0, 26), "2 AEAD_AES_256_GCM inline:");

  // The options' order, else the build's (AEAD_AES_256_GCM, AES_CM_128_HMAC_SHA1_80).
  engine::MediaOptions options;
  auto offered = offer_sdes_keys(options, rng);
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0].suite, CryptoSuite::AeadAes256Gcm);
  EXPECT_EQ(offered[1].suite, CryptoSuite::AesCm128HmacSha1_80);
  EXPECT_FALSE(offered[0].key.ct_eq(offered[1].key));
}

// A 30-byte key in base64 (AES_CM_128 suites) and a 44-byte one (AEAD_AES_256_GCM).
constexpr std::string_view kKey30 = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
constexpr std::string_view kKey44 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWYwMTIzNDU2Nzg5YWI=";

TEST(CallSdpKeys, CryptoLineChoice) {
  const std::string k30(kKey30);
  const std::string k44(kKey44);
  using Suites = std::optional<std::vector<CryptoSuite>>;
  const Suites only80 = std::vector<CryptoSuite>{CryptoSuite::AesCm128HmacSha1_80};
  struct Row {
    std::string name;
    std::vector<std::string> lines;
    Suites suites;
    std::optional<uint32_t> chosen;
  };
  const std::vector<Row> rows = {
      {"one plain line", {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30}, std::nullopt, 1},
      {"two inline keys", {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + "|1:4;inline:" + k30 + "|2:4"}, std::nullopt,
       std::nullopt},
      {"MKI of 17 bytes", {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + "|1:17"}, std::nullopt, std::nullopt},
      {"MKI of 16 bytes", {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + "|1:16"}, std::nullopt, 1},
      {"MKI of length 0", {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + "|1:0"}, std::nullopt, std::nullopt},
      {"KDR", {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + " KDR=1"}, std::nullopt, std::nullopt},
      {"UNENCRYPTED_SRTP", {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + " UNENCRYPTED_SRTP"}, std::nullopt,
       std::nullopt},
      {"UNENCRYPTED_SRTCP", {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + " UNENCRYPTED_SRTCP"}, std::nullopt,
       std::nullopt},
      {"UNAUTHENTICATED_SRTP", {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + " UNAUTHENTICATED_SRTP"}, std::nullopt,
       std::nullopt},
      {"FEC_ORDER", {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + " FEC_ORDER=FEC_SRTP"}, std::nullopt, std::nullopt},
      {"WSH and an extension", {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + " WSH=128 -x"}, std::nullopt, 1},
      {"broken base64", {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30.substr(0, 39) + "*"}, std::nullopt, std::nullopt},
      {"lifetime 2^64", {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + "|2^64"}, std::nullopt, std::nullopt},
      {"key of the wrong length", {"1 AEAD_AES_256_GCM inline:" + k30}, std::nullopt, std::nullopt},
      {"the far end's order without a list",
       {"1 AEAD_AES_256_GCM inline:" + k44, "2 AES_CM_128_HMAC_SHA1_80 inline:" + k30},
       std::nullopt,
       1},
      {"the list passes over other suites",
       {"1 AEAD_AES_256_GCM inline:" + k44, "2 AES_CM_128_HMAC_SHA1_80 inline:" + k30},
       only80,
       2},
      {"an empty list accepts nothing", {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30}, std::vector<CryptoSuite>{},
       std::nullopt},
      {"an unusable line before a usable one",
       {"1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + " KDR=1", "2 AES_CM_128_HMAC_SHA1_80 inline:" + k30},
       std::nullopt,
       2},
  };
  size_t chosen = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<sdp::SdpAttribute> attributes;
    for (const auto& line : row.lines) attributes.emplace_back("crypto", line);
    auto line = choose_crypto_line(attributes, row.suites);
    ASSERT_EQ(line.has_value(), row.chosen.has_value());
    if (line) {
      ++chosen;
      EXPECT_EQ(line->tag, *row.chosen);
      EXPECT_TRUE(crypto_attribute_usable(attributes, *row.chosen));
    } else if (row.lines.size() == 1 && !row.suites) {
      EXPECT_FALSE(crypto_attribute_usable(attributes, 1));
    }
  }
  EXPECT_EQ(chosen, 6u);
}

TEST(CallSdpKeys, AnswerLineNeedsAKeyOfTheSuitesLengths) {
  std::vector<sdp::SdpAttribute> attributes{{"crypto", "7 AEAD_AES_256_GCM inline:" + std::string(kKey44)}};
  auto chosen = choose_crypto_line(attributes, std::nullopt);
  ASSERT_TRUE(chosen);
  endpoint::SeededRng rng = fixed_rng();
  EXPECT_FALSE(answer_crypto_attribute(*chosen, new_sdes_key(CryptoSuite::AesCm128HmacSha1_80, rng)));
  sdp::KeySalt ours = new_sdes_key(CryptoSuite::AeadAes256Gcm, rng);
  std::string encoded = util::base64_encode(ours.bytes.view());
  auto value = answer_crypto_attribute(*chosen, ours.clone());
  ASSERT_TRUE(value);
  EXPECT_EQ(std::string(*value), "7 AEAD_AES_256_GCM inline:" + encoded);

  auto keys = sdes_keys(*chosen);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->master.key().size(), 32u);
  EXPECT_EQ(keys->master.salt().size(), 12u);
}

TEST(CallSdpKeys, AnswerKeysFollowThePolicyAndTheOfferedSuite) {
  auto offer = sdp::sdp_parse_default(
      "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
      "m=audio 4000 RTP/SAVP 0\r\na=crypto:1 AEAD_AES_256_GCM inline:" +
      std::string(kKey44) + "\r\n");
  auto plain = sdp::sdp_parse_default(
      "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n");
  ASSERT_TRUE(offer && plain);
  endpoint::SeededRng rng = fixed_rng();
  engine::MediaOptions options;  // NotOffered
  EXPECT_FALSE(answer_sdes_key(options, plain->media, std::nullopt, rng));
  auto first = answer_sdes_key(options, offer->media, std::nullopt, rng);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->suite, CryptoSuite::AeadAes256Gcm);
  // A re-offer asking for the suite in use keeps the key; another suite gets a fresh one.
  auto again = answer_sdes_key(options, offer->media, first->clone(), rng);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->key.ct_eq(first->key));
  options.srtp = engine::SrtpPolicy::Offered;
  auto other = answer_sdes_key(options, plain->media, first->clone(), rng);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->suite, CryptoSuite::AesCm128HmacSha1_80);
  EXPECT_EQ(other->key.bytes.size(), 30u);
}

TEST(CallSdpKeys, AnsweredKeysAgainstThePreviousOnes) {
  auto line = [](std::string_view suite, std::string_view rest) {
    return sdp::CryptoAttribute::parse("1 " + std::string(suite) + " inline:" + std::string(rest))->decode_keys();
  };
  auto previous = line("AES_CM_128_HMAC_SHA1_80", kKey30);
  ASSERT_TRUE(previous);
  auto same = line("AES_CM_128_HMAC_SHA1_80", kKey30);
  auto same_family = line("AES_CM_128_HMAC_SHA1_32", kKey30);
  auto with_lifetime = line("AES_CM_128_HMAC_SHA1_80", std::string(kKey30) + "|2^20");
  ASSERT_TRUE(same && same_family && with_lifetime);

  auto unchanged = sdes_answer_keying(*previous, *same);
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(unchanged->new_keys);
  auto family = sdes_answer_keying(*previous, *same_family);
  ASSERT_TRUE(family && family->new_keys);
  EXPECT_TRUE(family->new_keys->same_keys);
  auto lifetime = sdes_answer_keying(*previous, *with_lifetime);
  ASSERT_TRUE(lifetime && lifetime->new_keys);
  EXPECT_EQ(lifetime->new_keys->keys.lifetime, uint64_t{1} << 20);

  // A 16+14-byte key reused under GCM: the first 28 bytes of the same key.
  sdp::CryptoKeys reused = previous->clone();
  reused.suite = CryptoSuite::AeadAes128Gcm;
  auto refused = sdes_answer_keying(*previous, reused);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the crypto line asks for terms this build will not be held to");
}

TEST(CallSdpKeys, ProfilesProtocolsAndFingerprints) {
  EXPECT_EQ(*dtls_srtp_profiles(std::nullopt), (std::vector<uint16_t>{0x0008, 0x0007, 0x0001, 0x0002}));
  auto none = dtls_srtp_profiles(std::vector<CryptoSuite>{CryptoSuite::F8_128HmacSha1_80,
                                                           CryptoSuite::Aes256CmHmacSha1_80});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "the handshake agreed an SRTP profile this build cannot open");

  for (std::string_view secure : {"RTP/SAVP", "RTP/savp", "RTP/SAVPF", "UDP/TLS/RTP/SAVP", "UDP/TLS/RTP/SAVPF"}) {
    EXPECT_TRUE(is_secure_profile(secure)) << secure;
  }
  for (std::string_view plain : {"RTP/AVP", "RTP/AVPF", "RTP/SAVPX", "udptl"}) EXPECT_FALSE(is_secure_profile(plain)) << plain;

  std::vector<sdp::SdpAttribute> attributes{{"fingerprint", "sha-256 AA"}, {"Fingerprint", "sha-256 BB"}};
  attributes.push_back(sdp::SdpAttribute::property("fingerprint"));
  EXPECT_EQ(fingerprint_values(attributes), (std::vector<std::string>{"sha-256 AA"}));
}

TEST(CallSdpKeys, LocalIceCredentialsAre8And24Base64Characters) {
  endpoint::SeededRng rng = fixed_rng();
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) {
    auto credentials = new_local_ice_credentials(rng);
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->ufrag.size(), 8u);
    EXPECT_EQ(credentials->password.size(), 24u);
    EXPECT_EQ((credentials->ufrag + credentials->password).find_first_not_of(alphabet), std::string::npos);
  }
  EXPECT_EQ(rng.counter(), 64u);
  // The first draw maps the first block's bytes by their low six bits.
  endpoint::SeededRng fresh = fixed_rng();
  auto block = reference_block(0);
  std::string expected;
  for (uint8_t b : block) expected += alphabet[b & 0x3F];
  auto credentials = new_local_ice_credentials(fresh);
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->ufrag + credentials->password, expected);
}

}  // namespace
}  // namespace tavrin::call_sdp

namespace tavrin::call_sdp {
namespace {

// One RTP packet protected by a context: the bytes on the wire.
std::vector<uint8_t> protected_packet(srtp::SrtpContext& context) {
  std::vector<uint8_t> packet(200, 0);
  const std::array<uint8_t, 12> header{0x80, 0x00, 0x00, 0x01, 0, 0, 0, 160, 0x11, 0x22, 0x33, 0x44};
  std::copy(header.begin(), header.end(), packet.begin());
  for (size_t i = 12; i < 172; ++i) packet[i] = static_cast<uint8_t>(i);
  auto length = srtp::srtp_protect(context, packet, 172);
  EXPECT_TRUE(length);
  packet.resize(length.value_or(0));
  return packet;
}

srtp::SrtpContext context_of(const sdp::CryptoKeys& line) {
  auto keys = sdes_keys(line);
  EXPECT_TRUE(keys);
  return srtp::SrtpContext(srtp_params(*keys), std::move(keys->master));
}

// A recording server's answer keys each stream with the tag it took, and the
// stream is protected with this end's own offered key of that tag; anything
// that does not name an offered line of the same suite, or is not usable,
// leaves the stream plain.
TEST(CallSdpKeys, RecordingStreamKeyingTakesOurOfferedKeyOfTheAnsweredTag) {
  endpoint::SeededRng rng = fixed_rng();
  std::vector<sdp::CryptoKeys> offered;
  offered.emplace_back(1, CryptoSuite::AesCm128HmacSha1_80, new_sdes_key(CryptoSuite::AesCm128HmacSha1_80, rng));
  offered.emplace_back(2, CryptoSuite::AesCm128HmacSha1_32, new_sdes_key(CryptoSuite::AesCm128HmacSha1_32, rng));
  std::vector<std::vector<sdp::CryptoKeys>> per_stream;
  per_stream.push_back(std::move(offered));
  const std::string server_key = "inline:" + util::base64_encode(std::vector<uint8_t>(30, 0x5a));

  struct Row {
    std::string name;
    std::string section;
    std::optional<uint32_t> tag;  // none: plain
  };
  const std::vector<Row> rows = {
      {"tag 1 under its suite", "m=audio 5000 RTP/SAVP 0\na=crypto:1 AES_CM_128_HMAC_SHA1_80 " + server_key + "\n", 1},
      {"tag 1 under another suite, then tag 2 under its own",
       "m=audio 5000 RTP/SAVP 0\na=crypto:1 AES_CM_128_HMAC_SHA1_32 " + server_key +
           "\na=crypto:2 AES_CM_128_HMAC_SHA1_32 " + server_key + "\n",
       2},
      {"a tag never offered", "m=audio 5000 RTP/SAVP 0\na=crypto:3 AES_CM_128_HMAC_SHA1_80 " + server_key + "\n",
       std::nullopt},
      {"tag 0", "m=audio 5000 RTP/SAVP 0\na=crypto:0 AES_CM_128_HMAC_SHA1_80 " + server_key + "\n", std::nullopt},
      {"a line this end will not run",
       "m=audio 5000 RTP/SAVP 0\na=crypto:1 AES_CM_128_HMAC_SHA1_80 " + server_key + " UNENCRYPTED_SRTP\n",
       std::nullopt},
      {"refused at port 0", "m=audio 0 RTP/SAVP 0\na=crypto:1 AES_CM_128_HMAC_SHA1_80 " + server_key + "\n",
       std::nullopt},
      {"answered on RTP/AVP", "m=audio 5000 RTP/AVP 0\na=crypto:1 AES_CM_128_HMAC_SHA1_80 " + server_key + "\n",
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = sdp::sdp_parse_default("v=0\r\no=- 1 1 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\n" +
                                         row.section);
    ASSERT_TRUE(answer);
    auto keys = recording_stream_keying(*answer, per_stream, 0);
    ASSERT_EQ(keys.has_value(), row.tag.has_value());
    EXPECT_FALSE(recording_stream_keying(*answer, per_stream, 1)) << "no such stream";
    if (!keys) continue;
    EXPECT_EQ(keys->tag, *row.tag);
    srtp::SrtpContext ours = context_of(per_stream[0][*row.tag - 1]);
    EXPECT_EQ(protected_packet(keys->context), protected_packet(ours)) << "sent under this end's key of the tag";
  }
}

}  // namespace
}  // namespace tavrin::call_sdp
