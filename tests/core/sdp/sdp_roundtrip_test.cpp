// Real-world descriptions kept under data/: each parses, is written back to
// the same text (with CR LF line endings), and parses again to an equal model.
#include <gtest/gtest.h>

#include "core/sdp/answered_media.hpp"
#include "core/sdp/parser.hpp"
#include "core/sdp/writer.hpp"
#include "stored_descriptions.hpp"

namespace tavrin::sdp {
namespace {

using test::read_file;

// Looks only at each LF, not at the byte before it, so the input must use bare LF: "v=0\n" becomes
// "v=0\r\n", while text already in CR LF would come out as CR CR LF.
std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

SessionDescription load(const char* name) {
  auto parsed = sdp_parse_default(read_file(std::filesystem::path(TAVRIN_TEST_DATA_DIR) / name));
  // The streamed operands are evaluated only when the check fails, so error() is read only when
  // there is no value.
  EXPECT_TRUE(parsed.has_value()) << name << ": " << parsed.error().fmt();
  return parsed ? std::move(*parsed) : SessionDescription{};
}

TEST(SdpRoundTrip, EveryStoredDescriptionIsWrittenBackUnchanged) {
  const auto files = test::stored_description_files();
  // A floor under the file count: over an empty folder the loop would pass without checking
  // anything.
  ASSERT_GE(files.size(), 12u);
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    std::string text = read_file(file);
    auto parsed = sdp_parse_default(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().fmt();
    std::string written = parsed->to_string();
    EXPECT_EQ(written, with_crlf(text));
    // This parse reads CR LF text, so equality with the first model also shows that the line
    // endings leave no trace in it.
    auto again = sdp_parse_default(written);
    ASSERT_TRUE(again.has_value()) << again.error().fmt();
    EXPECT_EQ(*again, *parsed);
  }
}

TEST(SdpRoundTrip, StoredDescriptionsReadAsExpected) {
  SessionDescription webrtc = load("webrtc_gateway.sdp");
  ASSERT_EQ(webrtc.media.size(), 1u);
  const MediaDescription& audio = webrtc.media[0];
  EXPECT_TRUE(audio.is_secured());
  EXPECT_TRUE(audio.has_rtcp_mux());
  EXPECT_EQ(audio.rtpmap(111)->channels, "2");
  EXPECT_EQ(audio.fmtp(111), "minptime=10;useinbandfec=1");
  // The space after the colon is part of the value; the writer adds only ':' and would otherwise
  // lose it on the way back.
  EXPECT_EQ(webrtc.attribute("msid-semantic")->value, " WMS stream0");
  EXPECT_EQ(audio.direction(webrtc), MediaDirection::Sendrecv);

  SessionDescription sbc = load("sbc_sdes.sdp");
  auto keys = crypto_attributes(sbc.media[0]);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].keys[0].mki->length, 4);
  EXPECT_EQ(keys[1].suite, CryptoSuite::AesCm128HmacSha1_32);
  // 32 bytes is a 256-bit master key alone, with the salt not counted.
  EXPECT_EQ(keys[2].keys[0].key.key_len, 32u);
  EXPECT_TRUE(keys[2].session_params.unencrypted_srtcp);

  SessionDescription trunk = load("g729_trunk.sdp");
  auto address = media_address(trunk, trunk.media[0]);
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(address->to_string(), "203.0.113.41:17324");

  SessionDescription hold = load("old_style_hold.sdp");
  EXPECT_TRUE(hold.connection->is_unspecified());
  SessionDescription inactive = load("inactive.sdp");
  EXPECT_EQ(inactive.media[0].direction(inactive), MediaDirection::Inactive);

  SessionDescription video = load("rtcp_fb_video.sdp");
  SocketAddress rtp{*IpAddress::parse("192.0.2.60"), 30002};
  // The RTP port is 30002, so the usual next port would be 30003; 30005 can only come from the
  // attribute.
  EXPECT_EQ(parse_rtcp_attribute(video.media[1], rtp)->port, 30005);

  SessionDescription full = load("full_session_fields.sdp");
  EXPECT_EQ(full.timings.size(), 2u);
  EXPECT_EQ(full.timings[0].repeats.size(), 2u);
  EXPECT_EQ(full.media[1].port_count, 2);
  EXPECT_EQ(full.media[0].key, "clear:secret");

  SessionDescription bandwidth = load("rtcp_attribute_and_bandwidth.sdp");
  // Both levels are passed because bandwidth lines may stand in the session part or under a media
  // line.
  EXPECT_TRUE(rtcp_disabled_by_bandwidth(bandwidth.bandwidths, bandwidth.media[0].bandwidths));
}

}  // namespace
}  // namespace tavrin::sdp
