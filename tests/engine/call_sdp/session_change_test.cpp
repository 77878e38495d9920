// Session changes and far-end readers: payload numbers noted as a table,
// re-keying as a table, ICE restarts of full and lite sessions, codec-change
// renumbering, readdressing, and the readers of a far end's description
// (Annex B, red, accepted payload numbers, feedback profiles, the best-effort
// refusal, fingerprints, the answer's DTLS role, the RTP identity).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sdp/parser.hpp"
#include "engine/sdp/far_end.hpp"
#include "engine/sdp/session_change.hpp"

namespace tavrin::call_sdp {
namespace {

using sdp::CryptoSuite;

sdp::SessionDescription parse(std::string_view body) {
  std::string text = "v=0\r\no=- 7 7 IN IP4 198.51.100.7\r\ns=-\r\nc=IN IP4 198.51.100.7\r\nt=0 0\r\n";
  text += body;
  auto parsed = sdp::sdp_parse_default(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *std::move(parsed) : sdp::SessionDescription{};
}

endpoint::SeededRng rng_of(uint8_t fill) {
  std::array<uint8_t, 32> seed{};
  seed.fill(fill);
  return endpoint::SeededRng(seed, false);
}

TEST(CallSdp, NotePayloadTypes) {
  using B = PayloadBinding;
  struct Row {
    std::string name;
    std::vector<std::string> bodies;  // noted in this order
    PayloadTypeMap expected;
  };
  const std::vector<Row> rows = {
      {"dynamic numbers with rtpmaps",
       {"m=audio 4000 RTP/AVP 0 8 97 101\r\na=rtpmap:97 opus/48000/2\r\na=rtpmap:101 telephone-event/8000\r\n"},
       {{97, B{"opus", 48000, "2"}}, {101, B{"telephone-event", 8000, std::nullopt}}}},
      {"channels 1 dropped, 2 kept",
       {"m=audio 4000 RTP/AVP 100 102\r\na=rtpmap:100 PCMU/8000/1\r\na=rtpmap:102 L16/16000/2\r\n"},
       {{100, B{"pcmu", 8000, std::nullopt}}, {102, B{"l16", 16000, "2"}}}},
      {"format texts", {"m=audio 4000 RTP/AVP +98 -99 98x 300 200 097\r\na=rtpmap:98 OPUS/48000/2\r\n"
                        "a=rtpmap:99 PCMA/8000\r\na=rtpmap:200 PCMA/8000\r\na=rtpmap:97 G722/8000\r\n"},
       {{97, B{"g722", 8000, std::nullopt}}, {98, B{"opus", 48000, "2"}}}},
      {"no rtpmap", {"m=audio 4000 RTP/AVP 96\r\n"}, {}},
      {"the first binding wins",
       {"m=audio 4000 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\n", "m=audio 4000 RTP/AVP 96\r\na=rtpmap:96 L16/8000\r\n"},
       {{96, B{"opus", 48000, "2"}}}},
      {"a refused audio section is passed over for the first one with a port",
       {"m=audio 0 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\nm=audio 4000 RTP/AVP 97\r\na=rtpmap:97 L16/8000\r\n"
        "m=audio 4002 RTP/AVP 98\r\na=rtpmap:98 PCMA/8000\r\n"},
       {{97, B{"l16", 8000, std::nullopt}}}},
      {"every audio section refused", {"m=audio 0 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\n"}, {}},
      {"video first, then audio",
       {"m=video 4002 RTP/AVP 99\r\na=rtpmap:99 H264/90000\r\nm=audio 4000 RTP/AVP 97\r\na=rtpmap:97 L16/8000\r\n"},
       {{97, B{"l16", 8000, std::nullopt}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PayloadTypeMap map;
    for (const auto& body : row.bodies) note_payload_types(map, parse(body).media);
    EXPECT_EQ(map, row.expected);
  }
}

TEST(CallSdp, RekeyAudioCrypto) {
  const std::string key = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
  struct Row {
    std::string name;
    std::optional<SdesInUse> keying;
    std::string body;
    bool rekeyed;
    std::vector<std::string> names;
  };
  const SdesInUse tag2{CryptoSuite::AesCm128HmacSha1_80, 2};
  const std::string two_lines = "m=audio 4000 RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\na=crypto:1 AEAD_AES_256_GCM inline:x\r\n"
                                "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:" + key + "\r\na=sendrecv\r\n";
  const std::vector<Row> rows = {
      {"two lines become one", tag2, two_lines, true, {"rtpmap", "crypto", "sendrecv"}},
      {"no crypto line: appended", tag2, "m=audio 4000 RTP/SAVP 0\r\na=sendrecv\r\n", true, {"sendrecv", "crypto"}},
      {"DTLS-SRTP or no SRTP", std::nullopt, two_lines, false, {"rtpmap", "crypto", "crypto", "sendrecv"}},
      {"no active audio section", tag2, "m=audio 0 RTP/SAVP 0\r\na=crypto:2 X inline:x\r\n", false, {"crypto"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto description = parse(row.body);
    const std::string before = description.to_string();
    endpoint::SeededRng rng = rng_of(1);
    EXPECT_EQ(rekey_audio_crypto(row.keying, rng, description.media), row.rekeyed);
    std::vector<std::string> names;
    for (const auto& a : description.media[0].attributes) names.push_back(a.name);
    EXPECT_EQ(names, row.names);
    if (!row.rekeyed) {
      EXPECT_EQ(description.to_string(), before);
      continue;
    }
    const sdp::SdpAttribute* crypto = description.media[0].attribute("crypto");
    auto line = sdp::CryptoAttribute::parse(*crypto->value);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->tag, 2u);
    EXPECT_EQ(line->suite, "AES_CM_128_HMAC_SHA1_80");
    EXPECT_TRUE(line->session_params.empty());
    EXPECT_EQ(std::string(*crypto->value).find(key), std::string::npos);
    EXPECT_TRUE(line->decode_keys());
  }
}

TEST(CallSdp, IceRestartParametersAndDescription) {
  OwnIceParameters current;
  current.ufrag = "oldfrag1";
  current.password = "oldpasswordoldpassword12";
  current.candidates.push_back(*nat::SdpCandidate::parse("1 1 UDP 2130706431 192.0.2.1 4000 typ host"));
  current.mapped_address = util::SocketAddress::parse("192.0.2.1:4000");
  current.tie_breaker = 77;
  current.lite = true;
  endpoint::SeededRng rng = rng_of(2);
  auto lite = restarted_ice_parameters(current, rng, std::nullopt);
  ASSERT_TRUE(lite);
  EXPECT_EQ(lite->ufrag.size(), 8u);
  EXPECT_EQ(lite->password.size(), 24u);
  EXPECT_NE(lite->ufrag, current.ufrag);
  EXPECT_EQ(lite->candidates, current.candidates);
  EXPECT_EQ(lite->mapped_address, current.mapped_address);
  EXPECT_EQ(lite->tie_breaker, 77u);
  const std::vector<nat::SdpCandidate> live = {*nat::SdpCandidate::parse("2 1 UDP 1694498815 203.0.113.5 4000 typ srflx raddr 192.0.2.1 rport 4000")};
  auto full = restarted_ice_parameters(current, rng, std::span<const nat::SdpCandidate>(live));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->candidates, live);

  auto description = parse("a=ice-lite\r\nm=audio 0 RTP/AVP 0\r\nm=audio 4000 RTP/AVP 0\r\na=ice-ufrag:oldfrag1\r\n"
                           "a=ice-pwd:oldpasswordoldpassword12\r\na=candidate:1 1 UDP 2130706431 192.0.2.1 4000 typ host\r\n"
                           "a=sendrecv\r\n");
  restart_ice_description(description, *lite);
  finish_reoffer(description, 7);
  EXPECT_EQ(description.origin.session_version, 8u);
  EXPECT_TRUE(description.media[0].attributes.empty());
  EXPECT_EQ(std::string(*description.media[1].attribute("ice-ufrag")->value), lite->ufrag);
  EXPECT_EQ(description.media[1].attributes.front().name, "sendrecv");
  EXPECT_NE(description.attribute("ice-lite"), nullptr);
  finish_reoffer(description, UINT64_MAX);
  EXPECT_EQ(description.origin.session_version, UINT64_MAX);
}

TEST(CallSdp, CodecChangeRenumbering) {
  struct Row {
    std::string name;
    std::vector<std::string_view> names;
    // The call's descriptions so far, noted in order.
    std::vector<std::string> noted;
    std::string local;
    std::optional<std::vector<std::string>> formats;  // none: NoPayloadType
  };
  const std::string local = "m=audio 4000 RTP/AVP 96 0 101\r\na=rtpmap:96 opus/48000/2\r\na=fmtp:96 useinbandfec=1\r\n"
                            "a=rtpmap:101 telephone-event/8000\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:x\r\n"
                            "a=sendrecv\r\n";
  std::string crowded = "m=audio 4000 RTP/AVP";
  std::string crowded_maps;
  for (int n = 96; n <= 127; ++n) {
    crowded.append(" ").append(std::to_string(n));
    crowded_maps.append("a=rtpmap:").append(std::to_string(n)).append(" x").append(std::to_string(n)).append("/8000\r\n");
  }
  crowded += "\r\n" + crowded_maps;
  const std::vector<Row> rows = {
      {"opus keeps its number, the 8000 Hz event its own",
       {"PCMU", "opus"},
       {local},
       local,
       std::vector<std::string>{"0", "96", "101", "97"}},
      {"the far end's 111 loses to our 96", {"opus"},
       {"m=audio 5000 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n", local}, local,
       std::vector<std::string>{"96", "97"}},
      {"L16/16000 takes 97, a new event rate 98", {"opus", "L16/16000"}, {local}, local,
       std::vector<std::string>{"96", "97", "98", "99"}},
      {"G722 needs no new number", {"G722"}, {local}, local, std::vector<std::string>{"9", "101"}},
      {"every number taken", {"opus"}, {crowded}, crowded, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PayloadTypeMap in_use;
    for (const auto& body : row.noted) note_payload_types(in_use, parse(body).media);
    engine::MediaOptions options;
    ASSERT_TRUE(options.codecs.apply_names(row.names));
    auto description = parse(row.local);
    auto formats = change_codecs_description(description, options, in_use);
    ASSERT_EQ(formats.has_value(), row.formats.has_value());
    if (!formats) {
      EXPECT_EQ(formats.error().text(), "every dynamic payload type has already named another codec on this call");
      continue;
    }
    EXPECT_EQ(*formats, *row.formats);
    EXPECT_EQ(description.media[0].formats, *row.formats);
    // Crypto and direction stay; every rtpmap names the number it now has.
    EXPECT_NE(description.media[0].attribute("crypto"), nullptr);
    EXPECT_EQ(description.media[0].attributes.back().name, "sendrecv");
  }
  // The rewritten lines of the L16 case.
  PayloadTypeMap in_use;
  note_payload_types(in_use, parse(local).media);
  engine::MediaOptions options;
  ASSERT_TRUE(options.codecs.apply_names(std::vector<std::string_view>{"opus", "L16/16000"}));
  auto description = parse(local);
  ASSERT_TRUE(change_codecs_description(description, options, in_use));
  std::string text;
  description.media[0].fmt(text);
  EXPECT_EQ(text,
            "m=audio 4000 RTP/AVP 96 97 98 99\r\na=rtpmap:96 opus/48000/2\r\na=fmtp:96 useinbandfec=1\r\n"
            "a=rtpmap:97 L16/16000\r\na=rtpmap:98 telephone-event/48000\r\na=fmtp:98 0-15\r\n"
            "a=rtpmap:99 telephone-event/16000\r\na=fmtp:99 0-15\r\n"
            "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:x\r\na=sendrecv\r\n");
  auto refused = parse("m=audio 0 RTP/AVP 0\r\n");
  auto none = change_codecs_description(refused, options, in_use);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "the stream was refused, so the call carries no audio");
}

TEST(CallSdp, ReaddressKeepsRefusedPorts) {
  auto description = parse("a=ice-pacing:50\r\nm=audio 4000 RTP/AVP 0\r\nc=IN IP4 198.51.100.7\r\na=ice-ufrag:abcd\r\n"
                           "m=video 0 RTP/AVP 31\r\n");
  readdress_description(description, *util::SocketAddress::parse("[2001:db8::1]:6000"), true);
  EXPECT_EQ(description.to_string(),
            "v=0\r\no=- 7 7 IN IP4 198.51.100.7\r\ns=-\r\nc=IN IP6 2001:db8::1\r\nt=0 0\r\n"
            "m=audio 6000 RTP/AVP 0\r\nc=IN IP6 2001:db8::1\r\nm=video 0 RTP/AVP 31\r\n");
}

TEST(CallSdp, FarEndReaders) {
  struct AnnexB {
    std::optional<std::string_view> fmtp;
    bool on;
  };
  for (const AnnexB& row : std::vector<AnnexB>{{std::nullopt, true},
                                               {"annexb=yes", true},
                                               {"annexb=No", false},
                                               {" annexb = no ", false},
                                               {"annexb=yes;annexb=no", false},
                                               {"bitrate=8", true},
                                               {"annexb=maybe", true}}) {
    EXPECT_EQ(g729_annexb_enabled(row.fmtp), row.on) << row.fmtp.value_or("(none)");
  }

  auto text = parse("m=text 5000 RTP/AVP 100 98\r\na=rtpmap:98 T140/1000\r\na=rtpmap:100 red/1000\r\n"
                    "a=fmtp:100 98/98/98\r\n");
  EXPECT_EQ(payload_type_of_encoding(text.media[0], "t140"), 98);
  RedTerms red = red_terms(text.media[0], 98);
  EXPECT_TRUE(red.usable);
  EXPECT_EQ(red.red_payload_type, 100);
  EXPECT_EQ(red.generations, 3u);
  auto other = parse("m=text 5000 RTP/AVP 100 98\r\na=rtpmap:98 t140/1000\r\na=rtpmap:100 red/1000\r\n"
                     "a=fmtp:100 98/99\r\n");
  EXPECT_FALSE(red_terms(other.media[0], 98).usable);
  EXPECT_EQ(payload_type_of_encoding(parse("m=audio 1 RTP/AVP 0\r\n").media[0], "PCMU"), std::nullopt);

  PayloadTypeSet pcma = receive_payload_types(media::CodecKind::Pcma, 8, 101);
  EXPECT_EQ(pcma.count(), 4u);
  EXPECT_TRUE(pcma[0] && pcma[8] && pcma[13] && pcma[101]);
  EXPECT_EQ(receive_payload_types(media::CodecKind::Opus, 200, 130).count(), 1u);

  for (std::string_view yes : {"RTP/AVPF", "RTP/SAVPF", "UDP/TLS/RTP/SAVPF", "rtp/savpf"}) {
    EXPECT_TRUE(is_feedback_profile(yes)) << yes;
  }
  for (std::string_view no : {"RTP/AVP", "RTP/SAVP", "RTP/SAVPF/X"}) EXPECT_FALSE(is_feedback_profile(no)) << no;

  engine::MediaOptions best;
  best.srtp = engine::SrtpPolicy::BestEffort;
  auto unusable = parse("m=audio 4000 RTP/AVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:x\r\n");
  auto refused_first = parse("m=audio 0 RTP/AVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:x\r\n");
  auto secure = parse("m=audio 4000 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:x\r\n");
  EXPECT_TRUE(best_effort_crypto_unusable(best, unusable));
  EXPECT_FALSE(best_effort_crypto_unusable(best, refused_first));
  EXPECT_FALSE(best_effort_crypto_unusable(best, secure));
  EXPECT_FALSE(best_effort_crypto_unusable(engine::MediaOptions{}, unusable));

  EXPECT_TRUE(same_fingerprints(std::vector<std::string>{"a", "b"}, std::vector<std::string>{"b", "a", "a"}));
  EXPECT_FALSE(same_fingerprints(std::vector<std::string>{"a"}, std::vector<std::string>{"A"}));
}

TEST(CallSdp, AnswerDtlsSetup) {
  using dtls::DtlsSetup;
  struct Row {
    DtlsSetup current;
    std::optional<std::string_view> far;
    std::optional<DtlsSetup> role;  // none: the error below
    std::string error;
  };
  const std::string changed = "the far end asks for a DTLS role this end cannot take without a new handshake";
  const std::vector<Row> rows = {
      {DtlsSetup::Passive, std::nullopt, DtlsSetup::Passive, ""},
      {DtlsSetup::Active, std::nullopt, std::nullopt, "DtlsRoleChanged"},
      {DtlsSetup::Passive, "active", DtlsSetup::Passive, ""},
      {DtlsSetup::Active, "active", std::nullopt, "DtlsRoleChanged"},
      {DtlsSetup::Active, "PASSIVE", DtlsSetup::Active, ""},
      {DtlsSetup::Passive, "passive", std::nullopt, "DtlsRoleChanged"},
      {DtlsSetup::Active, "actpass", DtlsSetup::Active, ""},
      {DtlsSetup::Passive, "actpass", DtlsSetup::Passive, ""},
      {DtlsSetup::Active, "holdconn", DtlsSetup::Holdconn, ""},
      {DtlsSetup::Active, "sometimes", std::nullopt, "DtlsRole"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.far.value_or("(absent)")));
    auto role = answer_dtls_setup(row.current, row.far);
    ASSERT_EQ(role.has_value(), row.role.has_value());
    if (role) {
      EXPECT_EQ(*role, *row.role);
    } else {
      EXPECT_EQ(engine::engine_error_name(role.error().kind), row.error);
    }
  }
}

TEST(CallSdp, RtpIdentityFromOneToken) {
  auto identity = media_ids_from_tag("0123456789abcdef fedcba9876543210");
  EXPECT_FALSE(identity);
  int draws = 0;
  auto drawn = media_ids_from_token([&] {
    ++draws;
    return std::string("89abcdef01234567fedc000000000abc");
  });
  ASSERT_TRUE(drawn);
  EXPECT_EQ(draws, 1);
  EXPECT_EQ(drawn->ssrc, 0x89abcdefu);
  EXPECT_EQ(drawn->first_timestamp, 0x01234567u);
  EXPECT_EQ(drawn->first_sequence, 0x7edcu);
  EXPECT_EQ(drawn->generator_state, 0xabcu);
  EXPECT_EQ(drawn->sdp_session_id, 0x89abcdef01234567u);
  EXPECT_FALSE(media_ids_from_tag("89abcdef01234567fedc000000000abg"));
}

}  // namespace
}  // namespace tavrin::call_sdp
