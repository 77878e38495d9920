// Bad offers: a description at the parser's limits (16 sections of 64
// formats, 256 attributes) and one past them, crypto lines whose key is
// broken base64, too short, too long or has a lifetime of 2^64, and fmtp
// lines of 4096 bytes. Each gives a refusal by the parser or a port-0 stream
// in the answer, and no key is ever read from bytes the line did not carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/sdp/parser.hpp"
#include "engine/sdp/call_answer.hpp"
#include "engine/sdp/call_keys.hpp"

namespace tavrin::call_sdp {
namespace {

const util::SocketAddress kMedia = *util::SocketAddress::parse("192.0.2.10:40000");
const std::string kHead = "v=0\r\no=- 1 1 IN IP4 198.51.100.7\r\ns=-\r\nc=IN IP4 198.51.100.7\r\nt=0 0\r\n";

std::string audio_sections(size_t sections, size_t formats, size_t attributes_each) {
  std::string out;
  for (size_t s = 0; s < sections; ++s) {
    out.append("m=audio ").append(std::to_string(5000 + 2 * s)).append(" RTP/AVP");
    for (size_t f = 0; f < formats; ++f) out.append(" ").append(std::to_string(f == 0 ? 0 : 95 + f));
    out += "\r\n";
    for (size_t a = 0; a < attributes_each; ++a) out.append("a=rtpmap:").append(std::to_string(96 + a)).append(" X/8000\r\n");
  }
  return out;
}

TEST(CallSdp, BadOffersGiveARefusalOrAPortZeroStream) {
  const std::string k30 = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
  struct Row {
    std::string name;
    std::string body;
    bool parses;
    // With a parsed offer: the answer's ports in order.
    std::vector<uint16_t> ports;
  };
  std::vector<uint16_t> at_limits(16, 0);
  at_limits[0] = 40000;
  const std::vector<Row> rows = {
      {"a usable line (control)", "m=audio 5004 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + "\r\n",
       true, {40000}},
      {"16 sections of 64 formats, 256 attributes", audio_sections(16, 64, 16), true, at_limits},
      {"17 sections", audio_sections(17, 2, 0), false, {}},
      {"65 formats", audio_sections(1, 65, 0), false, {}},
      {"257 attributes", audio_sections(1, 2, 257), false, {}},
      {"broken base64", "m=audio 5004 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k30.substr(0, 38) +
                            "!!\r\n",
       true, {0}},
      {"base64 of 29 bytes", "m=audio 5004 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" +
                                 k30.substr(0, 36) + "bG8=\r\n",
       true, {0}},
      {"base64 of 31 bytes", "m=audio 5004 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + "AA==\r\n",
       true, {0}},
      {"lifetime 2^64", "m=audio 5004 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + "|2^64\r\n",
       true, {0}},
      {"lifetime 18446744073709551616",
       "m=audio 5004 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k30 + "|18446744073709551616\r\n",
       true, {0}},
      {"no key at all", "m=audio 5004 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:\r\n", true, {0}},
      {"fmtp of 4096 bytes", "m=audio 5004 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\na=fmtp:96 " + std::string(4087, 'x') +
                                 "\r\n",
       false, {}},
  };
  size_t parsed = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = kHead + row.body;
    auto offer = sdp::sdp_parse_default(text);
    ASSERT_EQ(offer.has_value(), row.parses);
    if (!offer) continue;
    ++parsed;
    engine::MediaOptions options;
    options.srtp = engine::SrtpPolicy::Required;
    std::array<uint8_t, 32> seed{};
    endpoint::SeededRng rng(seed, false);
    auto key = answer_sdes_key(options, offer->media, std::nullopt, rng);
    ASSERT_TRUE(key);
    auto answer = write_call_answer(options, *offer, kMedia, 1, 1, key->key.clone(), nullptr, std::nullopt);
    ASSERT_TRUE(answer);
    std::vector<uint16_t> ports;
    for (const auto& section : answer->media) ports.push_back(section.port);
    EXPECT_EQ(ports, row.ports);
    // Any line chosen carries a key of exactly its suite's lengths.
    if (auto chosen = choose_crypto_line(offer->media[0].attributes, std::nullopt)) {
      EXPECT_EQ(chosen->keys[0].key.bytes.size(), 30u);
      EXPECT_EQ(row.name, "a usable line (control)");
    }
  }
  EXPECT_EQ(parsed, 8u);
  EXPECT_GE(std::string(kHead + audio_sections(16, 64, 16)).size(), 8000u);
}

// A format list naming a payload type more than once (as "0" or "00") is
// answered with each type once, with one rtpmap and fmtp line each: answering
// every repeat multiplied the offer's lines until the answer passed the
// parser's size limit.
TEST(CallSdp, RepeatedFormatsAreAnsweredOnce) {
  const std::string long_map = "a=rtpmap:96 opus/48000/2\r\na=fmtp:96 " + std::string(1500, 'x') + "\r\n";
  struct Row {
    std::string body;
    std::vector<std::string> formats;
  };
  const Row rows[] = {
      {"m=audio 5004 RTP/AVP 0 96 0 96 00 96 8 96\r\n" + long_map, {"0", "96", "8"}},
      {"m=audio 5004 RTP/AVP 0 8 0\r\nm=text 5006 RTP/AVP 98 98 100\r\na=rtpmap:98 t140/1000\r\n"
       "a=rtpmap:100 red/1000\r\na=fmtp:100 98/98/98\r\n",
       {"0", "8"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    auto offer = sdp::sdp_parse_default(kHead + row.body);
    ASSERT_TRUE(offer.has_value());
    engine::MediaOptions options;
    auto answer = write_call_answer(options, *offer, kMedia, 1, 1, std::nullopt, nullptr,
                                    util::SocketAddress::parse("192.0.2.10:40002"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->media[0].formats, row.formats);
    size_t maps = 0;
    for (const auto& a : answer->media[0].attributes) maps += a.name == "rtpmap" || a.name == "fmtp";
    EXPECT_EQ(maps, row.formats.size() == 3 ? 2u : 0u);
    if (answer->media.size() > 1) {
      EXPECT_NE(answer->media[1].port, 0);
      EXPECT_EQ(answer->media[1].formats[0], "98");
      EXPECT_EQ(std::count(answer->media[1].formats.begin(), answer->media[1].formats.end(), "98"), 1);
    }
    auto reread = sdp::sdp_parse_default(answer->to_string());
    ASSERT_TRUE(reread.has_value());
  }
}

}  // namespace
}  // namespace tavrin::call_sdp
