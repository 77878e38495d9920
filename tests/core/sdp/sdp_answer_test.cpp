// Building answers: the answer direction table, and the rules for rejected
// streams, formats and copies of the offer's rtpmap and fmtp lines. The
// published offer/answer examples are in sdp_rfc_examples_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/sdp/answer.hpp"
#include "core/sdp/answered_media.hpp"
#include "core/sdp/parser.hpp"
#include "core/sdp/writer.hpp"
#include "stored_descriptions.hpp"

namespace tavrin::sdp {
namespace {

// Ends every line with CR LF, the last one included, so the same helper builds complete parser
// input and the exact text expected from the writer.
std::string crlf(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) {
    out += l;
    out += "\r\n";
  }
  return out;
}

// A text that fails to parse records a failure but does not stop the test: the caller gets an
// empty description and runs on. Callers that index media directly therefore depend on their text
// parsing.
SessionDescription parse(const std::string& text) {
  auto parsed = sdp_parse_default(text);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().fmt();
  return parsed ? std::move(*parsed) : SessionDescription{};
}

const IpAddress kBob = *IpAddress::parse("192.0.2.201");

// Fills an entry straight from its arguments, without looking at an offer. The formats reach
// build_sdp_answer exactly as given, unlike with the AnswerStream constructor that takes an
// offered section and filters against it.
AnswerStream entry(uint16_t port, std::vector<std::string> formats, MediaDirection direction = MediaDirection::Sendrecv) {
  AnswerStream s;
  s.port = port;
  s.formats = std::move(formats);
  s.direction = direction;
  return s;
}

// Two sections, so an answer needs two entries. Format 0 is offered for audio, and 34 is absent
// from the video formats; the error cases below rely on both.
const std::string kAudioVideoOffer =
    crlf({"v=0", "o=alice 2890844526 2890844526 IN IP4 192.0.2.101", "s=", "c=IN IP4 192.0.2.101", "t=0 0",
          "m=audio 49170 RTP/AVP 0 8 97", "a=rtpmap:0 PCMU/8000", "a=rtpmap:8 PCMA/8000", "a=rtpmap:97 iLBC/8000",
          "m=video 51372 RTP/AVP 31 32", "a=rtpmap:31 H261/90000", "a=rtpmap:32 MPV/90000"});

// The offered direction is turned round to the answerer's side and then limited by what the
// answerer wants. Offered sendonly leaves only receiving: wanted sendrecv gives recvonly, and
// wanted sendonly leaves nothing, so inactive.
TEST(SdpAnswer, DirectionTable) {
  using D = MediaDirection;
  // This order labels both the rows and the columns of the expected table, so reordering it means
  // reordering the table as well.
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
      // The rule is checked first as a bare function, then again through parsing an offer and
      // building its answer, which shows that the builder applies the same table.
      EXPECT_EQ(answer_direction(all[o], all[w]), expected[o][w]);
      SessionDescription offer = parse(crlf({"v=0", "o=- 1 1 IN IP4 192.0.2.101", "s=-", "c=IN IP4 192.0.2.101",
                                             "t=0 0", "m=audio 4000 RTP/AVP 0",
                                             std::string("a=") + std::string(direction_name(all[o]))}));
      // The wanted direction goes in through the entry. The offered one comes from the section's
      // own attribute, because the a= line follows m=.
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
  // One entry for two sections is refused rather than padded with rejections. The error carries
  // the offered count first, then the given one.
  auto short_list = build_sdp_answer(offer, origin, connection, std::vector<std::optional<AnswerStream>>{entry(1, {"0"})});
  ASSERT_FALSE(short_list.has_value());
  EXPECT_EQ(short_list.error(), SdpError::stream_count_mismatch(2, 1));

  // The first entry shares format 0 with its section and passes. The second asks for 34 where 31
  // and 32 are offered, so the error names section 1, counted from zero.
  auto nothing_shared = build_sdp_answer(offer, origin, connection,
                                         std::vector<std::optional<AnswerStream>>{entry(1, {"0"}), entry(2, {"34"})});
  ASSERT_FALSE(nothing_shared.has_value());
  EXPECT_EQ(nothing_shared.error(), SdpError::no_offered_format(1));
  // An entry without formats is an error and does not mean rejection; a stream is rejected by
  // passing nullopt, as the second element does.
  auto empty = build_sdp_answer(offer, origin, connection,
                                std::vector<std::optional<AnswerStream>>{entry(1, {}), std::nullopt});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), SdpError::no_offered_format(0));

  // The entry's own list is written; only offered formats get the offer's rtpmap.
  SessionDescription pcmu_only = parse(crlf({"v=0", "o=- 1 1 IN IP4 192.0.2.101", "s=-", "c=IN IP4 192.0.2.101",
                                             "t=0 0", "m=audio 4000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000"}));
  // One shared format, 0, is enough for the entry to be accepted, so 8 stays in the written list
  // although it was not offered.
  auto answer = build_sdp_answer(pcmu_only, origin, connection,
                                 std::vector<std::optional<AnswerStream>>{entry(5000, {"0", "8"})});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->media[0].formats, (std::vector<std::string>{"0", "8"}));
  // Format 8 gets no rtpmap because the offer has none to copy. The direction line follows the
  // copied lines.
  EXPECT_EQ(answer->media[0].attributes,
            (std::vector<SdpAttribute>{SdpAttribute("rtpmap", "0 PCMU/8000"), SdpAttribute::property("sendrecv")}));

  // A rejected stream without formats stays without.
  SessionDescription no_formats = parse(crlf({"v=0", "o=- 1 1 IN IP4 192.0.2.101", "s=-", "t=0 0",
                                              "m=application 0 UDP/BFCP"}));
  // The shared-format check must not apply to a nullopt entry, since this section has no format
  // that could be shared.
  answer = build_sdp_answer(no_formats, origin, connection, std::vector<std::optional<AnswerStream>>{std::nullopt});
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->media[0].formats.empty());
}

TEST(SdpAnswer, CopiesTimingAndOfferedFormatLinesUnlessTheEntryHasThem) {
  // The session name, b= line and tool attribute are here to show that they are not carried over,
  // while both t= lines and the r= line are. Format +101 is written with a plus but its rtpmap and
  // fmtp lines without, so they have to be matched by number.
  SessionDescription offer = parse(crlf({"v=0", "o=- 1 1 IN IP4 192.0.2.101", "s=offer", "c=IN IP4 192.0.2.101",
                                         "b=AS:64", "t=10 20", "r=7d 1h 0", "t=30 40", "a=tool:x",
                                         "m=audio 4000 RTP/AVP 96 +101", "a=rtpmap:96 opus/48000/2",
                                         "a=fmtp:96 useinbandfec=1", "a=rtpmap:101 telephone-event/48000",
                                         "a=fmtp:101 0-15", "a=sendonly"}));
  // The constructor keeps the offer's order, not the caller's, and drops what was not offered:
  // asking for +101, 96, 8 against 96 +101 leaves 96, +101.
  AnswerStream mine(6000, offer.media[0], std::vector<std::string>{"+101", "96", "8"});
  EXPECT_EQ(mine.formats, (std::vector<std::string>{"96", "+101"}));
  // The entry holds the wanted direction, not the answered one. The offer's sendonly is taken into
  // account only in build_sdp_answer, which writes recvonly below.
  EXPECT_EQ(mine.direction, MediaDirection::Sendrecv);
  // An rtpmap of the entry's own for 96 replaces the offered one, but only that line: the offered
  // fmtp for 96 is still copied.
  mine = AnswerStream::with_attribute(std::move(mine), SdpAttribute("rtpmap", "96 opus/48000"));
  // A plain direction attribute must not appear beside the computed direction line, or the section
  // would state two directions. With a value, as in the next call, it is an ordinary attribute and
  // is written.
  mine = AnswerStream::with_attribute(std::move(mine), SdpAttribute::property("sendrecv"));
  mine = AnswerStream::with_attribute(std::move(mine), SdpAttribute("sendrecv", "x"));
  mine = AnswerStream::with_attribute(std::move(mine), SdpAttribute::property("rtcp-mux"));
  // A connection set on the entry becomes a c= line in that section alone; the session-level c=
  // keeps the address passed to the builder.
  mine.connection = SdpConnection::from_ip(*IpAddress::parse("192.0.2.250"));
  auto answer = build_sdp_answer(offer, SdpOrigin(5, 6, kBob), SdpConnection::from_ip(kBob),
                                 std::vector<std::optional<AnswerStream>>{std::move(mine)});
  ASSERT_TRUE(answer.has_value());
  // Within the section the order is c=, the lines copied from the offer, the computed direction,
  // then the entry's own attributes in the order they were added.
  EXPECT_EQ(answer->to_string(),
            crlf({"v=0", "o=- 5 6 IN IP4 192.0.2.201", "s=-", "c=IN IP4 192.0.2.201", "t=10 20", "r=7d 1h 0",
                  "t=30 40", "m=audio 6000 RTP/AVP 96 +101", "c=IN IP4 192.0.2.250", "a=fmtp:96 useinbandfec=1",
                  "a=rtpmap:101 telephone-event/48000", "a=fmtp:101 0-15", "a=recvonly", "a=rtpmap:96 opus/48000",
                  "a=sendrecv:x", "a=rtcp-mux"}));
}

TEST(SdpAnswer, SmallQueries) {
  // These values test where the payload number ends. "96/97" counts for 96, and "/x" has no number
  // at all, so it must not be read as payload type 0.
  std::vector<SdpAttribute> attributes = {SdpAttribute("rtpmap", "101 telephone-event/8000"),
                                          SdpAttribute("fmtp", "/x"), SdpAttribute("fmtp", "96/97"),
                                          SdpAttribute::property("fingerprint"), SdpAttribute("fingerprint", "a"),
                                          SdpAttribute("fingerprint", "")};
  EXPECT_TRUE(has_payload_attribute(attributes, "rtpmap", 101));
  EXPECT_FALSE(has_payload_attribute(attributes, "rtpmap", 96));
  EXPECT_TRUE(has_payload_attribute(attributes, "fmtp", 96));
  EXPECT_FALSE(has_payload_attribute(attributes, "fmtp", 0));
  // An attribute without a value is skipped, while one with an empty value yields an empty string.
  EXPECT_EQ(attribute_values(attributes, "fingerprint"), (std::vector<std::string>{"a", ""}));

  SessionDescription session;
  MediaDescription section("audio", 1, "RTP/AVP", {"0"});
  EXPECT_FALSE(offers_voip_metrics(session, section));
  // The section has no rtcp-xr here, so the session's is used. The bytes before voip-metrics are
  // the UTF-8 form of U+3000, a wide space outside ASCII, and must still separate the two items.
  session.attributes = {SdpAttribute("rtcp-xr", "rcvr-rtt=all\xe3\x80\x80voip-metrics")};
  EXPECT_TRUE(offers_voip_metrics(session, section));
  section.attributes = {SdpAttribute("rtcp-xr", "stat-summary"), SdpAttribute("rtcp-xr", "voip-metrics")};
  EXPECT_FALSE(offers_voip_metrics(session, section));  // the section's first rtcp-xr decides
  // The name has to match as a whole, so a longer word starting with voip-metrics does not count.
  // The session still offers it, but the section's line takes precedence.
  section.attributes = {SdpAttribute("rtcp-xr", "voip-metricsx")};
  EXPECT_FALSE(offers_voip_metrics(session, section));
}

// Audio+video offers as browsers write them (bundle, ICE, DTLS, rtcp-fb,
// extmap, simulcast and ssrc-group lines, 68 and 120 attributes in the video
// section): each parses, and an audio-only answer refuses video at port 0.
TEST(SdpAnswer, BrowserOffersGetAnAudioOnlyAnswer) {
  struct Case {
    const char* file;
    // The Opus payload type as format text; it differs between the two offers because dynamic
    // numbers are chosen by each sender.
    const char* opus;
    size_t video_attributes;
  };
  const Case cases[] = {
      {"browser_chrome_audio_video.sdp", "111", 120},
      {"browser_firefox_audio_video.sdp", "109", 68},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto offer = sdp_parse_default(test::read_file(std::filesystem::path(TAVRIN_TEST_DATA_DIR) / c.file));
    // A failed ASSERT leaves the whole test, so the later case does not run if the first offer
    // fails to parse.
    ASSERT_TRUE(offer.has_value()) << offer.error().fmt();
    ASSERT_EQ(offer->media.size(), 2u);
    EXPECT_EQ(offer->media[1].media, "video");
    // The exact count catches a parser that drops or merges lines it does not know.
    EXPECT_EQ(offer->media[1].attributes.size(), c.video_attributes);

    // Both formats must be in the offered audio section, Opus before 0; otherwise the constructor
    // would drop or reorder them and the format check below would fail.
    AnswerStream audio(50000, offer->media[0], std::vector<std::string>{c.opus, "0"});
    auto answer = build_sdp_answer(*offer, SdpOrigin(1, 1, kBob), SdpConnection::from_ip(kBob),
                                   std::vector<std::optional<AnswerStream>>{audio, std::nullopt});
    ASSERT_TRUE(answer.has_value()) << answer.error().fmt();
    ASSERT_EQ(answer->media.size(), 2u);
    EXPECT_EQ(answer->media[0].port, 50000);
    EXPECT_EQ(answer->media[0].formats, (std::vector<std::string>{c.opus, "0"}));
    EXPECT_EQ(answer->media[1].media, "video");
    // A refused stream keeps its position and media type, since offer and answer sections are
    // paired by position.
    EXPECT_EQ(answer->media[1].port, 0);
    // The answer parses back as it was written.
    auto again = sdp_parse_default(answer->to_string());
    ASSERT_TRUE(again.has_value()) << again.error().fmt();
    EXPECT_EQ(again->media[1].port, 0);
  }
}

}  // namespace
}  // namespace tavrin::sdp
