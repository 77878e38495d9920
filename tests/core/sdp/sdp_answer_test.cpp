// Building answers: the offer/answer examples of RFC 3264 section 10 and
// RFC 4317 (with numeric addresses in place of the host names), the answer
// direction table, and the rules for rejected streams, formats and copies of
// the offer's rtpmap and fmtp lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sdp/answer.hpp"
#include "core/sdp/answered_media.hpp"
#include "core/sdp/parser.hpp"
#include "core/sdp/writer.hpp"

namespace tavrin::sdp {
namespace {

std::string crlf(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) {
    out += l;
    out += "\r\n";
  }
  return out;
}

SessionDescription parse(const std::string& text) {
  auto parsed = sdp_parse_default(text);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().fmt();
  return parsed ? std::move(*parsed) : SessionDescription{};
}

const IpAddress kAlice = *IpAddress::parse("192.0.2.101");
const IpAddress kBob = *IpAddress::parse("192.0.2.201");

AnswerStream entry(uint16_t port, std::vector<std::string> formats, MediaDirection direction = MediaDirection::Sendrecv) {
  AnswerStream s;
  s.port = port;
  s.formats = std::move(formats);
  s.direction = direction;
  return s;
}

std::string answer_text(const SessionDescription& offer, const IpAddress& ip, uint64_t version,
                        std::vector<std::optional<AnswerStream>> streams) {
  auto answer = build_sdp_answer(offer, SdpOrigin(2808844564, version, ip), SdpConnection::from_ip(ip), streams);
  EXPECT_TRUE(answer.has_value()) << answer.error().fmt();
  return answer ? answer->to_string() : std::string();
}

AnsweredMedia read(const SessionDescription& ours, const SessionDescription& theirs, size_t stream) {
  auto media = read_answered_media(ours, theirs, stream);
  EXPECT_TRUE(media.has_value()) << media.error().fmt();
  EXPECT_TRUE(media.has_value() && media->has_value());
  return media && *media ? std::move(**media) : AnsweredMedia{};
}

// RFC 3264 section 10.1: audio and video offered, one codec of each taken;
// then a re-offer that drops video and adds a receive-only event stream.
TEST(SdpAnswerExamples, Rfc3264BasicExchange) {
  SessionDescription offer = parse(crlf({"v=0", "o=alice 2890844526 2890844526 IN IP4 192.0.2.101", "s=",
                                         "c=IN IP4 192.0.2.101", "t=0 0", "m=audio 49170 RTP/AVP 0 8 97",
                                         "a=rtpmap:0 PCMU/8000", "a=rtpmap:8 PCMA/8000", "a=rtpmap:97 iLBC/8000",
                                         "m=video 51372 RTP/AVP 31 32", "a=rtpmap:31 H261/90000",
                                         "a=rtpmap:32 MPV/90000"}));
  std::string text = answer_text(offer, kBob, 2808844564, {entry(49174, {"0"}), entry(49170, {"32"})});
  EXPECT_EQ(text, crlf({"v=0", "o=- 2808844564 2808844564 IN IP4 192.0.2.201", "s=-", "c=IN IP4 192.0.2.201",
                        "t=0 0", "m=audio 49174 RTP/AVP 0", "a=rtpmap:0 PCMU/8000", "a=sendrecv",
                        "m=video 49170 RTP/AVP 32", "a=rtpmap:32 MPV/90000", "a=sendrecv"}));
  SessionDescription answer = parse(text);
  AnsweredMedia audio = read(offer, answer, 0);
  EXPECT_EQ(audio.codec.encoding, "PCMU");
  EXPECT_EQ(audio.local_payload_type, 0);
  EXPECT_EQ(audio.remote.to_string(), "192.0.2.201:49174");
  EXPECT_EQ(audio.rtcp, RtcpPlan::separate({kAlice, 49171}, {kBob, 49175}));
  EXPECT_TRUE(std::holds_alternative<PlainKeyed>(audio.keying));
  EXPECT_EQ(read(offer, answer, 1).codec.encoding, "MPV");

  SessionDescription reoffer = parse(crlf({"v=0", "o=bob 2808844564 2808844565 IN IP4 192.0.2.201", "s=",
                                           "c=IN IP4 192.0.2.201", "t=0 0", "m=audio 65422 RTP/AVP 0",
                                           "a=rtpmap:0 PCMU/8000", "m=video 0 RTP/AVP 32", "a=rtpmap:32 MPV/90000",
                                           "m=audio 51434 RTP/AVP 110", "a=rtpmap:110 telephone-events/8000",
                                           "a=recvonly"}));
  text = answer_text(reoffer, kAlice, 2890844527, {entry(49170, {"0"}), std::nullopt, entry(53122, {"110"})});
  EXPECT_EQ(text, crlf({"v=0", "o=- 2808844564 2890844527 IN IP4 192.0.2.101", "s=-", "c=IN IP4 192.0.2.101",
                        "t=0 0", "m=audio 49170 RTP/AVP 0", "a=rtpmap:0 PCMU/8000", "a=sendrecv",
                        "m=video 0 RTP/AVP 32", "m=audio 53122 RTP/AVP 110", "a=rtpmap:110 telephone-events/8000",
                        "a=sendonly"}));
  SessionDescription reanswer = parse(text);
  auto rejected = read_answered_media(reoffer, reanswer, 1);
  ASSERT_TRUE(rejected.has_value());
  EXPECT_FALSE(rejected->has_value());
  EXPECT_EQ(read(reoffer, reanswer, 2).direction, MediaDirection::Recvonly);
  EXPECT_EQ(read(reanswer, reoffer, 2).direction, MediaDirection::Sendonly);
}

// RFC 3264 section 10.2: an inactive offer finds the codecs both support; the
// re-offer then settles on one of them.
TEST(SdpAnswerExamples, Rfc3264OneOfNCodecSelection) {
  SessionDescription offer = parse(crlf({"v=0", "o=alice 2890844526 2890844526 IN IP4 192.0.2.101", "s=",
                                         "c=IN IP4 192.0.2.101", "t=0 0", "m=audio 62986 RTP/AVP 0 4 18",
                                         "a=rtpmap:0 PCMU/8000", "a=rtpmap:4 G723/8000", "a=rtpmap:18 G729/8000",
                                         "a=inactive"}));
  std::string text = answer_text(offer, kBob, 1, {entry(54344, {"0", "4"})});
  EXPECT_EQ(text, crlf({"v=0", "o=- 2808844564 1 IN IP4 192.0.2.201", "s=-", "c=IN IP4 192.0.2.201", "t=0 0",
                        "m=audio 54344 RTP/AVP 0 4", "a=rtpmap:0 PCMU/8000", "a=rtpmap:4 G723/8000",
                        "a=inactive"}));
  EXPECT_EQ(read(offer, parse(text), 0).direction, MediaDirection::Inactive);

  SessionDescription reoffer = parse(crlf({"v=0", "o=alice 2890844526 2890844527 IN IP4 192.0.2.101", "s=",
                                           "c=IN IP4 192.0.2.101", "t=0 0", "m=audio 62986 RTP/AVP 4",
                                           "a=rtpmap:4 G723/8000", "a=sendrecv"}));
  text = answer_text(reoffer, kBob, 2, {entry(54344, {"4"})});
  EXPECT_EQ(text, crlf({"v=0", "o=- 2808844564 2 IN IP4 192.0.2.201", "s=-", "c=IN IP4 192.0.2.201", "t=0 0",
                        "m=audio 54344 RTP/AVP 4", "a=rtpmap:4 G723/8000", "a=sendrecv"}));
  AnsweredMedia settled = read(reoffer, parse(text), 0);
  EXPECT_EQ(settled.codec.encoding, "G723");
  EXPECT_EQ(settled.direction, MediaDirection::Sendrecv);
}

const std::string kAudioVideoOffer =
    crlf({"v=0", "o=alice 2890844526 2890844526 IN IP4 192.0.2.101", "s=", "c=IN IP4 192.0.2.101", "t=0 0",
          "m=audio 49170 RTP/AVP 0 8 97", "a=rtpmap:0 PCMU/8000", "a=rtpmap:8 PCMA/8000", "a=rtpmap:97 iLBC/8000",
          "m=video 51372 RTP/AVP 31 32", "a=rtpmap:31 H261/90000", "a=rtpmap:32 MPV/90000"});

// RFC 4317 sections 2.2 and 2.3: one of two streams rejected.
TEST(SdpAnswerExamples, Rfc4317RejectedStreams) {
  SessionDescription offer = parse(kAudioVideoOffer);
  std::string text = answer_text(offer, kBob, 1, {entry(49172, {"0", "8"}), std::nullopt});
  EXPECT_EQ(text, crlf({"v=0", "o=- 2808844564 1 IN IP4 192.0.2.201", "s=-", "c=IN IP4 192.0.2.201", "t=0 0",
                        "m=audio 49172 RTP/AVP 0 8", "a=rtpmap:0 PCMU/8000", "a=rtpmap:8 PCMA/8000", "a=sendrecv",
                        "m=video 0 RTP/AVP 31"}));
  text = answer_text(offer, kBob, 1, {std::nullopt, entry(49168, {"32"})});
  EXPECT_EQ(text, crlf({"v=0", "o=- 2808844564 1 IN IP4 192.0.2.201", "s=-", "c=IN IP4 192.0.2.201", "t=0 0",
                        "m=audio 0 RTP/AVP 0", "m=video 49168 RTP/AVP 32", "a=rtpmap:32 MPV/90000",
                        "a=sendrecv"}));
  auto audio = read_answered_media(offer, parse(text), 0);
  ASSERT_TRUE(audio.has_value());
  EXPECT_FALSE(audio->has_value());
}

// RFC 4317 section 2.4: two audio streams, the second a send-only event stream.
TEST(SdpAnswerExamples, Rfc4317TwoAudioStreams) {
  SessionDescription offer = parse(crlf({"v=0", "o=alice 2890844526 2890844526 IN IP4 192.0.2.101", "s=",
                                         "c=IN IP4 192.0.2.101", "t=0 0", "m=audio 49170 RTP/AVP 0 97",
                                         "a=rtpmap:0 PCMU/8000", "a=rtpmap:97 iLBC/8000",
                                         "m=audio 49172 RTP/AVP 98", "a=rtpmap:98 telephone-event/8000",
                                         "a=sendonly"}));
  std::string text = answer_text(offer, kBob, 1, {entry(49172, {"97"}), entry(49174, {"98"})});
  EXPECT_EQ(text, crlf({"v=0", "o=- 2808844564 1 IN IP4 192.0.2.201", "s=-", "c=IN IP4 192.0.2.201", "t=0 0",
                        "m=audio 49172 RTP/AVP 97", "a=rtpmap:97 iLBC/8000", "a=sendrecv",
                        "m=audio 49174 RTP/AVP 98", "a=rtpmap:98 telephone-event/8000", "a=recvonly"}));
  SessionDescription answer = parse(text);
  AnsweredMedia first = read(offer, answer, 0);
  EXPECT_EQ(first.codec.encoding, "iLBC");
  EXPECT_EQ(first.remote_payload_type, 97);
  // A stream that carries telephone-event alone settles on no codec.
  auto events = read_answered_media(offer, answer, 1);
  ASSERT_FALSE(events.has_value());
  EXPECT_EQ(events.error(), SdpError::no_codec(1));
}

// RFC 4317 sections 3.1 and 3.2: hold by sendonly and unhold, with one and two
// streams; and the older hold form with the unspecified address.
TEST(SdpAnswerExamples, Rfc4317HoldAndUnhold) {
  SessionDescription hold = parse(crlf({"v=0", "o=alice 2890844526 2890844527 IN IP4 192.0.2.101", "s=",
                                        "c=IN IP4 192.0.2.101", "t=0 0", "m=audio 49170 RTP/AVP 0",
                                        "a=rtpmap:0 PCMU/8000", "a=sendonly", "m=video 51372 RTP/AVP 31",
                                        "a=rtpmap:31 H261/90000", "a=sendonly"}));
  std::string text = answer_text(hold, kBob, 2, {entry(49172, {"0"}), entry(49168, {"31"})});
  EXPECT_EQ(text, crlf({"v=0", "o=- 2808844564 2 IN IP4 192.0.2.201", "s=-", "c=IN IP4 192.0.2.201", "t=0 0",
                        "m=audio 49172 RTP/AVP 0", "a=rtpmap:0 PCMU/8000", "a=recvonly",
                        "m=video 49168 RTP/AVP 31", "a=rtpmap:31 H261/90000", "a=recvonly"}));
  SessionDescription held = parse(text);
  EXPECT_EQ(read(hold, held, 0).direction, MediaDirection::Sendonly);
  EXPECT_EQ(read(held, hold, 1).direction, MediaDirection::Recvonly);

  SessionDescription unhold = hold;
  for (auto& m : unhold.media) m.attributes.back() = SdpAttribute::property("sendrecv");
  text = answer_text(unhold, kBob, 3, {entry(49172, {"0"}), entry(49168, {"31"})});
  EXPECT_NE(text.find("a=rtpmap:0 PCMU/8000\r\na=sendrecv\r\nm=video"), std::string::npos);
  EXPECT_EQ(read(unhold, parse(text), 0).direction, MediaDirection::Sendrecv);

  // The RFC 2543 form: c=0.0.0.0 and no direction attribute.
  SessionDescription old_hold = parse(crlf({"v=0", "o=alice 2890844526 2890844528 IN IP4 192.0.2.101", "s=",
                                            "c=IN IP4 0.0.0.0", "t=0 0", "m=audio 49170 RTP/AVP 0",
                                            "a=rtpmap:0 PCMU/8000"}));
  SessionDescription answer = parse(answer_text(old_hold, kBob, 4, {entry(49172, {"0"})}));
  EXPECT_EQ(answer.media[0].direction(answer), MediaDirection::Sendrecv);
  AnsweredMedia bob = read(answer, old_hold, 0);
  EXPECT_EQ(bob.direction, MediaDirection::Recvonly);
  EXPECT_EQ(bob.rtcp, RtcpPlan::none());
}

TEST(SdpAnswer, DirectionTable) {
  using D = MediaDirection;
  const D all[] = {D::Sendrecv, D::Sendonly, D::Recvonly, D::Inactive};
  // Rows: offered; columns: wanted.
  const D expected[4][4] = {
      {D::Sendrecv, D::Sendonly, D::Recvonly, D::Inactive},
      {D::Recvonly, D::Inactive, D::Recvonly, D::Inactive},
      {D::Sendonly, D::Sendonly, D::Inactive, D::Inactive},
      {D::Inactive, D::Inactive, D::Inactive, D::Inactive},
  };
  for (size_t o = 0; o < 4; ++o) {
    for (size_t w = 0; w < 4; ++w) {
      SCOPED_TRACE(std::string(direction_name(all[o])) + " offered, " + std::string(direction_name(all[w])) +
                   " wanted");
      EXPECT_EQ(answer_direction(all[o], all[w]), expected[o][w]);
      SessionDescription offer = parse(crlf({"v=0", "o=- 1 1 IN IP4 192.0.2.101", "s=-", "c=IN IP4 192.0.2.101",
                                             "t=0 0", "m=audio 4000 RTP/AVP 0",
                                             std::string("a=") + std::string(direction_name(all[o]))}));
      auto answer = build_sdp_answer(offer, SdpOrigin(1, 1, kBob), SdpConnection::from_ip(kBob),
                                     std::vector<std::optional<AnswerStream>>{entry(5000, {"0"}, all[w])});
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->media[0].direction(*answer), expected[o][w]);
    }
  }
}

TEST(SdpAnswer, StreamCountsAndOfferedFormats) {
  SessionDescription offer = parse(kAudioVideoOffer);
  auto origin = SdpOrigin(1, 1, kBob);
  auto connection = SdpConnection::from_ip(kBob);
  auto short_list = build_sdp_answer(offer, origin, connection, std::vector<std::optional<AnswerStream>>{entry(1, {"0"})});
  ASSERT_FALSE(short_list.has_value());
  EXPECT_EQ(short_list.error(), SdpError::stream_count_mismatch(2, 1));

  auto nothing_shared = build_sdp_answer(offer, origin, connection,
                                         std::vector<std::optional<AnswerStream>>{entry(1, {"0"}), entry(2, {"34"})});
  ASSERT_FALSE(nothing_shared.has_value());
  EXPECT_EQ(nothing_shared.error(), SdpError::no_offered_format(1));
  auto empty = build_sdp_answer(offer, origin, connection,
                                std::vector<std::optional<AnswerStream>>{entry(1, {}), std::nullopt});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), SdpError::no_offered_format(0));

  // The entry's own list is written; only offered formats get the offer's rtpmap.
  SessionDescription pcmu_only = parse(crlf({"v=0", "o=- 1 1 IN IP4 192.0.2.101", "s=-", "c=IN IP4 192.0.2.101",
                                             "t=0 0", "m=audio 4000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000"}));
  auto answer = build_sdp_answer(pcmu_only, origin, connection,
                                 std::vector<std::optional<AnswerStream>>{entry(5000, {"0", "8"})});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->media[0].formats, (std::vector<std::string>{"0", "8"}));
  EXPECT_EQ(answer->media[0].attributes,
            (std::vector<SdpAttribute>{SdpAttribute("rtpmap", "0 PCMU/8000"), SdpAttribute::property("sendrecv")}));

  // A rejected stream without formats stays without.
  SessionDescription no_formats = parse(crlf({"v=0", "o=- 1 1 IN IP4 192.0.2.101", "s=-", "t=0 0",
                                              "m=application 0 UDP/BFCP"}));
  answer = build_sdp_answer(no_formats, origin, connection, std::vector<std::optional<AnswerStream>>{std::nullopt});
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->media[0].formats.empty());
}

TEST(SdpAnswer, CopiesTimingAndOfferedFormatLinesUnlessTheEntryHasThem) {
  SessionDescription offer = parse(crlf({"v=0", "o=- 1 1 IN IP4 192.0.2.101", "s=offer", "c=IN IP4 192.0.2.101",
                                         "b=AS:64", "t=10 20", "r=7d 1h 0", "t=30 40", "a=tool:x",
                                         "m=audio 4000 RTP/AVP 96 +101", "a=rtpmap:96 opus/48000/2",
                                         "a=fmtp:96 useinbandfec=1", "a=rtpmap:101 telephone-event/48000",
                                         "a=fmtp:101 0-15", "a=sendonly"}));
  AnswerStream mine(6000, offer.media[0], std::vector<std::string>{"+101", "96", "8"});
  EXPECT_EQ(mine.formats, (std::vector<std::string>{"96", "+101"}));
  EXPECT_EQ(mine.direction, MediaDirection::Sendrecv);
  mine = AnswerStream::with_attribute(std::move(mine), SdpAttribute("rtpmap", "96 opus/48000"));
  mine = AnswerStream::with_attribute(std::move(mine), SdpAttribute::property("sendrecv"));
  mine = AnswerStream::with_attribute(std::move(mine), SdpAttribute("sendrecv", "x"));
  mine = AnswerStream::with_attribute(std::move(mine), SdpAttribute::property("rtcp-mux"));
  mine.connection = SdpConnection::from_ip(*IpAddress::parse("192.0.2.250"));
  auto answer = build_sdp_answer(offer, SdpOrigin(5, 6, kBob), SdpConnection::from_ip(kBob),
                                 std::vector<std::optional<AnswerStream>>{std::move(mine)});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->to_string(),
            crlf({"v=0", "o=- 5 6 IN IP4 192.0.2.201", "s=-", "c=IN IP4 192.0.2.201", "t=10 20", "r=7d 1h 0",
                  "t=30 40", "m=audio 6000 RTP/AVP 96 +101", "c=IN IP4 192.0.2.250", "a=fmtp:96 useinbandfec=1",
                  "a=rtpmap:101 telephone-event/48000", "a=fmtp:101 0-15", "a=recvonly", "a=rtpmap:96 opus/48000",
                  "a=sendrecv:x", "a=rtcp-mux"}));
}

TEST(SdpAnswer, SmallQueries) {
  std::vector<SdpAttribute> attributes = {SdpAttribute("rtpmap", "101 telephone-event/8000"),
                                          SdpAttribute("fmtp", "/x"), SdpAttribute("fmtp", "96/97"),
                                          SdpAttribute::property("fingerprint"), SdpAttribute("fingerprint", "a"),
                                          SdpAttribute("fingerprint", "")};
  EXPECT_TRUE(has_payload_attribute(attributes, "rtpmap", 101));
  EXPECT_FALSE(has_payload_attribute(attributes, "rtpmap", 96));
  EXPECT_TRUE(has_payload_attribute(attributes, "fmtp", 96));
  EXPECT_FALSE(has_payload_attribute(attributes, "fmtp", 0));
  EXPECT_EQ(attribute_values(attributes, "fingerprint"), (std::vector<std::string>{"a", ""}));

  SessionDescription session;
  MediaDescription section("audio", 1, "RTP/AVP", {"0"});
  EXPECT_FALSE(offers_voip_metrics(session, section));
  session.attributes = {SdpAttribute("rtcp-xr", "rcvr-rtt=all\xe3\x80\x80voip-metrics")};
  EXPECT_TRUE(offers_voip_metrics(session, section));
  section.attributes = {SdpAttribute("rtcp-xr", "stat-summary"), SdpAttribute("rtcp-xr", "voip-metrics")};
  EXPECT_FALSE(offers_voip_metrics(session, section));  // the section's first rtcp-xr decides
  section.attributes = {SdpAttribute("rtcp-xr", "voip-metricsx")};
  EXPECT_FALSE(offers_voip_metrics(session, section));
}

}  // namespace
}  // namespace tavrin::sdp
