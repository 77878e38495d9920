// Reading what a pair of descriptions settled for one stream: format pairs and
// the codec, telephone events, the direction seen from this end, the RTCP
// plan and the keying.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sdp/answered_media.hpp"
#include "core/sdp/parser.hpp"
#include "util/base64.hpp"

namespace tavrin::sdp {
namespace {

// The last line gets its line end too, so the result can follow other complete lines directly, as
// describe does with the media lines.
std::string crlf(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) {
    out += l;
    out += "\r\n";
  }
  return out;
}

// A description with a numeric session connection and the given media lines.
SessionDescription describe(const char* ip, std::initializer_list<std::string_view> media,
                            std::initializer_list<std::string_view> session_extra = {}) {
  std::string text = "v=0\r\no=- 1 1 IN IP4 " + std::string(ip) + "\r\ns=-\r\nc=IN IP4 " + ip + "\r\n";
  // The extra lines are walked twice because SDP fixes the order of line types: bandwidth lines
  // stand before t=, attributes after it. What does not start with b= lands after t=, so only a=
  // lines fit there.
  for (auto l : session_extra) {
    if (l.starts_with("b=")) text += std::string(l) + "\r\n";
  }
  text += "t=0 0\r\n";
  for (auto l : session_extra) {
    if (!l.starts_with("b=")) text += std::string(l) + "\r\n";
  }
  text += crlf(media);
  auto parsed = sdp_parse_default(text);
  // The streamed message is evaluated only when the expectation fails, so error() is read only
  // when there is an error.
  EXPECT_TRUE(parsed.has_value()) << parsed.error().fmt() << "\n" << text;
  // EXPECT does not leave the function, so a value has to be returned even after a failed parse;
  // the test is already marked as failed by then.
  return parsed ? std::move(*parsed) : SessionDescription{};
}

std::expected<std::optional<AnsweredMedia>, SdpError> settle(const SessionDescription& ours,
                                                             const SessionDescription& theirs) {
  // The result has two layers: the outer one holds an error, the inner one is empty when the
  // stream is not in use. That is why the tests check both before reading. The order of arguments
  // matters, since direction, ports and keys are all told from the first description's side.
  return read_answered_media(ours, theirs, 0);
}

TEST(AnsweredMedia, FormatPairsAndCodec) {
  SessionDescription ours = describe("192.0.2.1", {"m=audio 4000 RTP/AVP 0 8 100", "a=rtpmap:100 telephone-event/8000"});
  SessionDescription theirs =
      describe("192.0.2.2", {"m=audio 5000 RTP/AVP 8 0 101", "a=rtpmap:101 telephone-event/8000", "a=fmtp:8 x=1"});
  // Pairs are (ours, theirs) and follow the order of the answer, 8 0 101, not that of our line, 0
  // 8 100. Static numbers pair without an rtpmap line; 100 and 101 pair because both are mapped to
  // telephone-event/8000.
  auto pairs = map_answer_formats(ours.media[0], theirs.media[0]);
  EXPECT_EQ(pairs, (std::vector<FormatPair>{{8, 8}, {0, 0}, {100, 101}}));
  auto media = settle(ours, theirs);
  ASSERT_TRUE(media.has_value() && media->has_value());
  const AnsweredMedia& m = **media;
  // Neither side writes an rtpmap for 8, so name and rate come from the static assignment of that
  // payload type. It is chosen because 8 is first in their list, although our line puts 0 first.
  EXPECT_EQ(m.codec, (Rtpmap{8, "PCMA", 8000, std::nullopt}));
  EXPECT_EQ(m.fmtp, "x=1");
  EXPECT_EQ(m.local_payload_type, 8);
  EXPECT_EQ(m.remote_payload_type, 8);
  // The two numbers differ by side: 100 is the one we listed, 101 the one they listed. Swapping
  // them would label events with a number the other side did not give them.
  EXPECT_EQ(m.telephone_event, (std::pair<uint8_t, uint8_t>{100, 101}));
  EXPECT_EQ(m.local.to_string(), "192.0.2.1:4000");
  EXPECT_EQ(m.remote.to_string(), "192.0.2.2:5000");
  EXPECT_FALSE(m.voip_metrics);
}

TEST(AnsweredMedia, DynamicPayloadTypesMatchByNameRateAndChannels) {
  // Only the rtpmap line varies between the two halves of the test, so a different outcome can
  // come only from the channel count.
  auto ours_with = [](const char* rtpmap) {
    return describe("192.0.2.1", {"m=audio 4000 RTP/AVP 111 0", rtpmap, "a=fmtp:111 stereo=1"});
  };
  // Their 200 is mapped to PCMU/8000, the codec of our static 0, yet no pair comes of it. RTP
  // payload types have seven bits and end at 127.
  SessionDescription theirs = describe("192.0.2.2", {"m=audio 5000 RTP/AVP 97 200 18", "a=rtpmap:97 opus/48000/2",
                                                     "a=rtpmap:200 PCMU/8000"});
  SessionDescription stereo = ours_with("a=rtpmap:111 OPUS/48000/2");
  // OPUS and opus pair, so encoding names are compared without regard to case. The numbers need
  // not agree: our 111 stands beside their 97.
  EXPECT_EQ(map_answer_formats(stereo.media[0], theirs.media[0]), (std::vector<FormatPair>{{111, 97}}));
  auto media = settle(stereo, theirs);
  ASSERT_TRUE(media.has_value() && media->has_value());
  // The spelling is taken from their rtpmap; ours says OPUS.
  EXPECT_EQ((*media)->codec.encoding, "opus");
  EXPECT_EQ((*media)->fmtp, "stereo=1");  // theirs has none for 97, ours for 111
  EXPECT_EQ((*media)->local_payload_type, 111);
  EXPECT_EQ((*media)->remote_payload_type, 97);

  // Channels 2 against a missing count (1) do not match; 200 and the static 18
  // are not among ours, so nothing is left.
  SessionDescription mono = ours_with("a=rtpmap:111 opus/48000");
  EXPECT_TRUE(map_answer_formats(mono.media[0], theirs.media[0]).empty());
  auto none = settle(mono, theirs);
  ASSERT_FALSE(none.has_value());
  // Having no common format is an error that carries the stream index, not the empty inner result
  // that stands for an unused stream.
  EXPECT_EQ(none.error(), SdpError::no_codec(0));
}

TEST(AnsweredMedia, EachOfOurPayloadTypesIsUsedOnce) {
  SessionDescription ours = describe("192.0.2.1", {"m=audio 4000 RTP/AVP 96 0", "a=rtpmap:96 speex/8000"});
  SessionDescription theirs = describe("192.0.2.2", {"m=audio 5000 RTP/AVP 98 99 96 13 0", "a=rtpmap:98 speex/8000",
                                                     "a=rtpmap:99 SPEEX/8000", "a=rtpmap:96 speex/8000"});
  // Their 98 takes our 96. Their 99 and even their own 96 name the same codec, but our 96 is
  // already used, so they get nothing. 13 has no counterpart in our list, and 0 still pairs after
  // these misses.
  EXPECT_EQ(map_answer_formats(ours.media[0], theirs.media[0]), (std::vector<FormatPair>{{96, 98}, {0, 0}}));
}

TEST(AnsweredMedia, ComfortNoiseIsNoCodecAndEventsPreferTheCodecRate) {
  SessionDescription ours = describe("192.0.2.1", {"m=audio 4000 RTP/AVP 13 9 101 102", "a=rtpmap:101 telephone-event/48000",
                                                   "a=rtpmap:102 telephone-event/8000"});
  SessionDescription theirs = describe("192.0.2.2", {"m=audio 5000 RTP/AVP 13 9 101 102",
                                                     "a=rtpmap:101 telephone-event/48000",
                                                     "a=rtpmap:102 telephone-event/8000"});
  auto media = settle(ours, theirs);
  ASSERT_TRUE(media.has_value() && media->has_value());
  // Payload type 13, comfort noise, stands first in both lists, yet the codec is taken from 9, the
  // first format that carries speech.
  EXPECT_EQ((*media)->codec.encoding, "G722");
  // G722 runs on an RTP clock of 8000 although it samples at 16000. The event format with the
  // codec's rate, 102 at 8000, therefore wins over 101 at 48000, which is listed earlier.
  EXPECT_EQ((*media)->telephone_event, (std::pair<uint8_t, uint8_t>{102, 102}));
  auto pairs = map_answer_formats(ours.media[0], theirs.media[0]);
  // With a rate of 16000 neither event format fits, and the first pair in the list, 101, is taken
  // instead of none.
  EXPECT_EQ(agree_telephone_event(ours.media[0], theirs.media[0], pairs, 16000), (FormatPair{101, 101}));
}

TEST(AnsweredMedia, DirectionSeenFromThisEnd) {
  using D = MediaDirection;
  struct Case {
    const char* ours;
    const char* theirs;
    const char* their_address;
    D expected;
  };
  const Case cases[] = {
      {"a=sendrecv", "a=sendrecv", "192.0.2.2", D::Sendrecv},
      {"a=sendonly", "a=sendrecv", "192.0.2.2", D::Sendonly},
      {"a=sendrecv", "a=sendonly", "192.0.2.2", D::Recvonly},
      {"a=sendonly", "a=sendonly", "192.0.2.2", D::Inactive},
      {"a=sendrecv", "a=recvonly", "192.0.2.2", D::Sendonly},
      {"a=recvonly", "a=recvonly", "192.0.2.2", D::Inactive},
      {"a=sendrecv", "a=inactive", "192.0.2.2", D::Inactive},
      {"a=sendrecv", "a=sendrecv", "0.0.0.0", D::Recvonly},
      {"a=recvonly", "a=sendrecv", "0.0.0.0", D::Recvonly},
      {"a=sendrecv", "a=recvonly", "0.0.0.0", D::Inactive},
      {"a=inactive", "a=sendrecv", "192.0.2.2", D::Inactive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ours) + " / " + c.theirs + " at " + c.their_address);
    SessionDescription ours = describe("192.0.2.1", {"m=audio 4000 RTP/AVP 0", c.ours});
    SessionDescription theirs = describe(c.their_address, {"m=audio 5000 RTP/AVP 0", c.theirs});
    auto media = settle(ours, theirs);
    ASSERT_TRUE(media.has_value() && media->has_value());
    EXPECT_EQ((*media)->direction, c.expected);
  }
}

// With ICE, c=IN IP4 0.0.0.0 is the placeholder of RFC 8839, not a hold: the
// direction comes from the attributes alone, and RTCP is still planned.
TEST(AnsweredMedia, UnspecifiedAddressWithIceIsNoHold) {
  using D = MediaDirection;
  // The initializer lists only refer to arrays that live as long as the cases array, because the
  // rows are built in place. Rows copied into a std::vector would outlive those arrays, so the
  // table has to stay a plain array.
  struct Case {
    const char* name;
    std::initializer_list<std::string_view> media;
    std::initializer_list<std::string_view> session;
    D expected;
  };
  // One trace of ICE is enough, a candidate alone or an ice-ufrag at either level. ICE only
  // cancels the meaning of the address, not that of the attributes: their sendonly still becomes
  // Recvonly on our side. The last row has the same address and no ICE, and loses our sending.
  const Case cases[] = {
      {"ice-ufrag in the section", {"m=audio 9 RTP/AVP 0", "a=ice-ufrag:Vq3L", "a=ice-pwd:p0Z9wYc2hK4mRt7uXe1sJd8n"},
       {}, D::Sendrecv},
      {"a candidate only",
       {"m=audio 9 RTP/AVP 0", "a=candidate:1 1 udp 2122260223 192.0.2.9 50123 typ host"}, {}, D::Sendrecv},
      {"ice-ufrag at session level", {"m=audio 9 RTP/AVP 0"}, {"a=ice-ufrag:Vq3L"}, D::Sendrecv},
      {"their sendonly stays sendonly", {"m=audio 9 RTP/AVP 0", "a=ice-ufrag:Vq3L", "a=sendonly"}, {}, D::Recvonly},
      {"without ICE it is a hold", {"m=audio 9 RTP/AVP 0", "a=sendrecv"}, {}, D::Recvonly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionDescription ours = describe("192.0.2.1", {"m=audio 4000 RTP/AVP 0"});
    SessionDescription theirs = describe("0.0.0.0", c.media, c.session);
    auto media = settle(ours, theirs);
    ASSERT_TRUE(media.has_value() && media->has_value());
    EXPECT_EQ((*media)->direction, c.expected);
    // The hold row is recognised by its name, so changing that text in the table without changing
    // it here turns the expectation round.
    const bool hold = std::string_view(c.name) == "without ICE it is a hold";
    // On hold there is no far address to send reports to, so the plan must be none. The ICE rows
    // must give some other plan.
    EXPECT_EQ((*media)->rtcp == RtcpPlan::none(), hold);
  }
}

TEST(AnsweredMedia, StreamsAndAddresses) {
  SessionDescription ours = describe("192.0.2.1", {"m=audio 4000 RTP/AVP 0", "m=audio 0 RTP/AVP 0"});
  SessionDescription theirs = describe("192.0.2.2", {"m=audio 0 RTP/AVP 0", "m=audio 5002 RTP/AVP 0"});
  // Stream 0 has port 0 on their side, stream 1 on ours. Either one is enough to make the stream
  // unused, which is an empty result and not an error.
  for (size_t n : {0u, 1u}) {
    auto media = read_answered_media(ours, theirs, n);
    ASSERT_TRUE(media.has_value());
    EXPECT_FALSE(media->has_value());
  }
  // Both descriptions have two streams, so index 2 is the first one out of range; the error
  // carries the index that was asked for.
  auto beyond = read_answered_media(ours, theirs, 2);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error(), SdpError::no_such_stream(2));

  // The parser accepts a host name in c=. Reading the media needs a numeric address and looks
  // nothing up, so the failure appears only in that later step.
  auto host = sdp_parse_default(crlf({"v=0", "o=- 1 1 IN IP4 x", "s=-", "c=IN IP4 host.example.com", "t=0 0",
                                      "m=audio 5000 RTP/AVP 0"}));
  ASSERT_TRUE(host.has_value());
  SessionDescription one = describe("192.0.2.1", {"m=audio 4000 RTP/AVP 0"});
  auto named = read_answered_media(one, *host, 0);
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error(), SdpError::no_connection_address(0));
  // Neither the session nor the section has an address now. The description also changes places
  // and is passed as ours, which shows that a missing local address gives the same error as a
  // missing remote one.
  host->connection.reset();
  EXPECT_EQ(read_answered_media(*host, one, 0).error(), SdpError::no_connection_address(0));
  // An address in the section suffices while the session still has none. The far end is IPv6 here
  // and ours IPv4, and the mix is accepted.
  host->media[0].connection = SdpConnection{"IN", "IP6", "2001:db8::9"};
  auto v6 = read_answered_media(one, *host, 0);
  ASSERT_TRUE(v6.has_value() && v6->has_value());
  EXPECT_EQ((*v6)->remote.to_string(), "[2001:db8::9]:5000");
}

TEST(AnsweredMedia, RtcpPlans) {
  const IpAddress ours_ip = *IpAddress::parse("192.0.2.1");
  const IpAddress theirs_ip = *IpAddress::parse("192.0.2.2");
  // The extra lines go after fixed m= lines with port 4000 for us and 5000 for them; their_session
  // holds lines for the session level. Vectors are used because the rows are copied into a vector
  // and must own their lists.
  struct Case {
    const char* name;
    std::vector<std::string_view> ours;
    std::vector<std::string_view> theirs;
    std::vector<std::string_view> their_session;
    RtcpPlan expected;
  };
  // Without a=rtcp each side takes its RTP port plus one, 4001 and 5001. One RTP/RTCP port needs
  // a=rtcp-mux on both sides. An a=rtcp port alone keeps the media address, and the /127 after an
  // address is dropped. An a=rtcp that cannot be read gives no RTCP at all, not the default port.
  // Bandwidth turns RTCP off only when RS and RR are both zero: with RR:800 in the section over
  // RR:0 in the session, RS stays 0 but the reports stay on.
  const std::vector<Case> cases = {
      {"defaults to the next port", {}, {}, {}, RtcpPlan::separate({ours_ip, 4001}, {theirs_ip, 5001})},
      {"both multiplex", {"a=rtcp-mux"}, {"a=rtcp-mux"}, {}, RtcpPlan::multiplexed()},
      {"one multiplexes", {"a=rtcp-mux"}, {}, {}, RtcpPlan::separate({ours_ip, 4001}, {theirs_ip, 5001})},
      {"port without address", {}, {"a=rtcp:9"}, {}, RtcpPlan::separate({ours_ip, 4001}, {theirs_ip, 9})},
      {"port with address",
       {},
       {"a=rtcp:53020 IN IP4 198.51.100.9/127"},
       {},
       RtcpPlan::separate({ours_ip, 4001}, {*IpAddress::parse("198.51.100.9"), 53020})},
      {"only the first rtcp counts", {}, {"a=rtcp:7", "a=rtcp:8"}, {}, RtcpPlan::separate({ours_ip, 4001}, {theirs_ip, 7})},
      {"unreadable rtcp port", {}, {"a=rtcp:x"}, {}, RtcpPlan::none()},
      {"unreadable rtcp address", {}, {"a=rtcp:9 IN IP4 host"}, {}, RtcpPlan::none()},
      {"RS and RR zero", {}, {}, {"b=RS:0", "b=RR:0"}, RtcpPlan::none()},
      {"RS zero alone", {}, {}, {"b=RS:0"}, RtcpPlan::separate({ours_ip, 4001}, {theirs_ip, 5001})},
      {"section RR overrides session", {}, {"b=RR:800"}, {"b=RS:0", "b=RR:0"},
       RtcpPlan::separate({ours_ip, 4001}, {theirs_ip, 5001})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> our_lines = {"m=audio 4000 RTP/AVP 0"};
    our_lines.insert(our_lines.end(), c.ours.begin(), c.ours.end());
    // The text is put together here so that bandwidth lines can stand at both levels, each where
    // SDP wants it: the session's between c= and t=, the section's between m= and the attributes.
    std::string their_text = "v=0\r\no=- 1 1 IN IP4 x\r\ns=-\r\nc=IN IP4 192.0.2.2\r\n";
    for (auto l : c.their_session) their_text += std::string(l) + "\r\n";
    their_text += "t=0 0\r\nm=audio 5000 RTP/AVP 0\r\n";
    for (auto l : c.theirs) {
      if (l.starts_with("b=")) their_text += std::string(l) + "\r\n";
    }
    for (auto l : c.theirs) {
      if (!l.starts_with("b=")) their_text += std::string(l) + "\r\n";
    }
    std::string our_text = "v=0\r\no=- 1 1 IN IP4 x\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n";
    for (auto l : our_lines) our_text += std::string(l) + "\r\n";
    auto our_parsed = sdp_parse_default(our_text);
    auto their_parsed = sdp_parse_default(their_text);
    ASSERT_TRUE(our_parsed.has_value() && their_parsed.has_value());
    auto media = settle(*our_parsed, *their_parsed);
    ASSERT_TRUE(media.has_value() && media->has_value());
    EXPECT_EQ((*media)->rtcp, c.expected);
  }
  // 65535 has no next port. Without an a=rtcp line the result is empty, where a sum in sixteen
  // bits would wrap round to port 0.
  MediaDescription top("audio", 65535, "RTP/AVP", {"0"});
  EXPECT_FALSE(parse_rtcp_attribute(top, SocketAddress{ours_ip, 65535}).has_value());
}

// Thirty bytes are what the two AES_CM_128 suites below need: 16 of key and 14 of salt. Equal
// seeds give equal keys, which the row for a key sent back depends on; other rows use different
// seeds to keep the two ends apart.
std::string key_text(uint8_t seed) {
  std::vector<uint8_t> bytes(30);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i);
  return util::base64_encode(bytes);
}

std::string crypto(uint32_t tag, const char* suite, uint8_t seed) {
  return "a=crypto:" + std::to_string(tag) + " " + suite + " inline:" + key_text(seed);
}

// The attribute of one "a=" line.
SdpAttribute attribute_of(const std::string& line) {
  // The minimal description puts the line at session level, where it must give exactly one
  // attribute. The real parser thus splits name and value, and bare line feeds are enough for it.
  auto parsed = sdp_parse_default("v=0\no=- 1 1 IN IP4 x\ns=-\nt=0 0\n" + line + "\n");
  EXPECT_TRUE(parsed.has_value() && parsed->attributes.size() == 1) << line;
  return parsed && !parsed->attributes.empty() ? parsed->attributes[0] : SdpAttribute{};
}

// A secured profile on either side demands usable keys. An SDES answer must name a tag we offered
// with the same suite, and must bring a key of its own.
TEST(AnsweredMedia, Keying) {
  const char* k80 = "AES_CM_128_HMAC_SHA1_80";
  const char* k32 = "AES_CM_128_HMAC_SHA1_32";
  struct Case {
    const char* name;
    std::string our_proto;
    std::vector<std::string> ours;
    std::string their_proto;
    std::vector<std::string> theirs;
    std::optional<SdpError> error;
    // The rows expect 0 for no keying, 1 for SDES and 2 for DTLS, so the order of the variant's
    // alternatives is part of the test. Rows with an error leave the loop body before it is read.
    int keying;  // variant index when no error
  };
  // Tags are looked up first, suites compared second. With tag 1 offered for suite 32 and then for
  // 80, an answer of tag 1 with 80 meets the first entry and is refused. In the next row their tag
  // 1 has the wrong suite, but their tag 2 fits ours, so the stream is keyed. The text AAAA
  // decodes to 3 bytes instead of 30, so that line counts as absent.
  const std::vector<Case> cases = {
      {"plain", "RTP/AVP", {}, "RTP/AVP", {}, std::nullopt, 0},
      {"secured without keys (ours)", "RTP/SAVP", {}, "RTP/AVP", {}, SdpError::secured_without_keys(0), 0},
      {"secured without keys (theirs)", "RTP/AVP", {}, "RTP/SAVPF", {}, SdpError::secured_without_keys(0), 0},
      {"matching tag and suite", "RTP/SAVP", {crypto(1, k80, 1)}, "RTP/SAVP", {crypto(1, k80, 50)}, std::nullopt, 1},
      {"other tag", "RTP/SAVP", {crypto(1, k80, 1)}, "RTP/SAVP", {crypto(2, k80, 50)}, SdpError::unoffered_keys(0), 0},
      {"same tag other suite", "RTP/SAVP", {crypto(1, k80, 1)}, "RTP/SAVP", {crypto(1, k32, 50)},
       SdpError::unoffered_keys(0), 0},
      {"first of ours with the tag decides",
       "RTP/SAVP",
       {crypto(1, k32, 1), crypto(1, k80, 2)},
       "RTP/SAVP",
       {crypto(1, k80, 50)},
       SdpError::unoffered_keys(0),
       0},
      {"second of theirs matches",
       "RTP/SAVP",
       {crypto(1, k80, 1), crypto(2, k32, 2)},
       "RTP/SAVP",
       {crypto(1, k32, 50), crypto(2, k32, 60)},
       std::nullopt,
       1},
      {"key sent back", "RTP/SAVP", {crypto(1, k80, 1)}, "RTP/SAVP", {crypto(1, k80, 1)}, SdpError::key_reused(0), 0},
      {"they key, we did not offer", "RTP/AVP", {}, "RTP/AVP", {crypto(1, k80, 1)}, std::nullopt, 0},
      {"unusable crypto is ignored", "RTP/SAVP", {}, "RTP/SAVP", {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:AAAA"},
       SdpError::secured_without_keys(0), 0},
      {"fingerprint", "UDP/TLS/RTP/SAVP", {"a=fingerprint:sha-256 00", "a=setup:actpass"}, "UDP/TLS/RTP/SAVP",
       {"a=fingerprint:sha-256 AA", "a=fingerprint:sha-1 BB", "a=setup:active"}, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string our_m = "m=audio 4000 " + c.our_proto + " 0";
    std::string their_m = "m=audio 5000 " + c.their_proto + " 0";
    SessionDescription ours = describe("192.0.2.1", {our_m});
    // The lines are known only at run time and describe takes an initializer list, so they are
    // parsed one at a time and appended to the finished section.
    for (const auto& l : c.ours) ours.media[0].attributes.push_back(attribute_of(l));
    SessionDescription theirs = describe("192.0.2.2", {their_m});
    for (const auto& l : c.theirs) theirs.media[0].attributes.push_back(attribute_of(l));
    auto media = settle(ours, theirs);
    if (c.error) {
      ASSERT_FALSE(media.has_value());
      EXPECT_EQ(media.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(media.has_value()) << media.error().fmt();
    ASSERT_TRUE(media->has_value());
    EXPECT_EQ(static_cast<int>((*media)->keying.index()), c.keying);
  }
}

TEST(AnsweredMedia, KeyingDetails) {
  // The strings made by crypto live until the end of this statement, and describe has copied them
  // into its text by then.
  SessionDescription ours =
      describe("192.0.2.1", {"m=audio 4000 RTP/SAVP 0", crypto(1, "AES_CM_128_HMAC_SHA1_80", 1),
                             crypto(2, "AES_CM_128_HMAC_SHA1_32", 2)});
  SessionDescription theirs = describe("192.0.2.2", {"m=audio 5000 RTP/SAVP 0", crypto(2, "AES_CM_128_HMAC_SHA1_32", 9)});
  auto media = settle(ours, theirs);
  ASSERT_TRUE(media.has_value() && media->has_value());
  const auto* sdes = std::get_if<SdesKeyed>(&(*media)->keying);
  ASSERT_NE(sdes, nullptr);
  // They answered tag 2 only, so our half must be the second key we offered, not the first. Its
  // seed is 2 and theirs is 9, so the comparison below also shows that the two halves were not
  // filled from the same side.
  EXPECT_EQ(sdes->local.tag, 2u);
  EXPECT_EQ(sdes->remote.tag, 2u);
  EXPECT_FALSE(sdes->local.keys[0].key.ct_eq(sdes->remote.keys[0].key));

  // Fingerprint and setup from the session level when the section has none;
  // a setup without a value is absent.
  SessionDescription dtls_theirs = describe("192.0.2.2", {"m=audio 5000 UDP/TLS/RTP/SAVP 0"},
                                            {"a=fingerprint:sha-256 AA", "a=setup"});
  SessionDescription plain_ours = describe("192.0.2.1", {"m=audio 4000 UDP/TLS/RTP/SAVP 0"});
  // Our section has no fingerprint and the DTLS result still comes about; the fingerprints in it
  // are those of the far end.
  auto keying = agree_keying(plain_ours.media[0], dtls_theirs.attributes, dtls_theirs.media[0], 0);
  ASSERT_TRUE(keying.has_value());
  const auto* dtls = std::get_if<DtlsKeyed>(&*keying);
  ASSERT_NE(dtls, nullptr);
  EXPECT_EQ(dtls->fingerprints, (std::vector<std::string>{"sha-256 AA"}));
  EXPECT_FALSE(dtls->setup.has_value());
  // A value in the section is used ahead of the session level, where the setup without a value
  // still stands.
  dtls_theirs.media[0].attributes.emplace_back("setup", "passive");
  keying = agree_keying(plain_ours.media[0], dtls_theirs.attributes, dtls_theirs.media[0], 0);
  EXPECT_EQ(std::get<DtlsKeyed>(*keying).setup, "passive");
}

TEST(AnsweredMedia, VoipMetricsComeFromTheFarEnd) {
  SessionDescription ours = describe("192.0.2.1", {"m=audio 4000 RTP/AVP 0"});
  SessionDescription theirs = describe("192.0.2.2", {"m=audio 5000 RTP/AVP 0", "a=rtcp-xr:voip-metrics"});
  // The second call swaps the two sides, so the same attribute is then ours and no longer counts.
  EXPECT_TRUE((*settle(ours, theirs))->voip_metrics);
  EXPECT_FALSE((*settle(theirs, ours))->voip_metrics);
}

}  // namespace
}  // namespace tavrin::sdp
