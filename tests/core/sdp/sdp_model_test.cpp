// The model's value operations: rtpmap and fmtp reading, directions,
// connection addresses, bandwidth values, the static payload table and the
// secured-profile test.
#include <gtest/gtest.h>

#include "core/sdp/model.hpp"

namespace tavrin::sdp {
namespace {

TEST(SdpModel, RtpmapParsesAndWritesBack) {
  auto te = parse_rtpmap("96 telephone-event/8000");
  ASSERT_TRUE(te.has_value());
  // Without a second slash the channels are nullopt, which is different from the empty string a
  // trailing slash gives further down.
  EXPECT_EQ(*te, (Rtpmap{96, "telephone-event", 8000, std::nullopt}));
  EXPECT_EQ(write_rtpmap_value(*te), "96 telephone-event/8000");

  // A leading plus is accepted when reading but not kept: the payload type is stored as a number,
  // so it is written back as 111.
  auto opus = parse_rtpmap("+111 opus/48000/2");
  ASSERT_TRUE(opus.has_value());
  EXPECT_EQ(opus->payload_type, 111);
  EXPECT_EQ(opus->channels, "2");
  // Encoding names compare without regard to case, although the stored spelling is kept.
  EXPECT_TRUE(opus->is_encoding("OPUS"));
  EXPECT_EQ(write_rtpmap_value(*opus), "111 opus/48000/2");

  // Only the first space separates the number from the name, so a second one becomes part of the
  // name.
  EXPECT_EQ(parse_rtpmap("96  x/8000")->encoding, " x");
  EXPECT_EQ(parse_rtpmap("96 x/8000/")->channels, "");
  // Everything after the second slash is the channels text, further slashes included.
  EXPECT_EQ(parse_rtpmap("96 x/8000/2/3")->channels, "2/3");
  // The limits are those of the field types: 256 does not fit a uint8_t payload type, and
  // 4294967296 is one more than a uint32_t rate can hold. An empty name and a missing rate are
  // refused too.
  for (const char* bad : {"256 x/8000", "96 /8000", "96 opus", "96 opus/", "96", "x opus/8000", "96 opus/4294967296",
                          "96 opus/-1", "+ opus/8000"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_rtpmap(bad).has_value());
  }
}

TEST(SdpModel, SectionLookupsSkipWhatDoesNotParse) {
  MediaDescription m("audio", 9, "RTP/AVP", {"96", "101"});
  // The first rtpmap for 96 lacks a clock rate and the second has no value, so the lookup has to
  // go on to the third.
  m.attributes = {SdpAttribute("rtpmap", "96 opus"), SdpAttribute::property("rtpmap"),
                  SdpAttribute("rtpmap", "96 opus/48000/2"), SdpAttribute("fmtp", "101"),
                  SdpAttribute("fmtp", "101 0-15"), SdpAttribute("fmtp", "96 "), SdpAttribute::property("rtcp-mux")};
  EXPECT_EQ(m.rtpmap(96)->encoding, "opus");
  EXPECT_FALSE(m.rtpmap(101).has_value());
  // "101" has no space after the number and is passed over for the next line. "96 " does have one,
  // so it is found, with empty parameters.
  EXPECT_EQ(m.fmtp(101), "0-15");
  EXPECT_EQ(m.fmtp(96), "");
  EXPECT_FALSE(m.fmtp(100).has_value());
  EXPECT_TRUE(m.has_rtcp_mux());
  // Lookup by name alone returns the first match without judging its value, here the very line
  // that fmtp(101) skips.
  EXPECT_EQ(m.attribute("fmtp")->value, "101");
  EXPECT_EQ(m.attribute("nothing"), nullptr);
}

TEST(SdpModel, DirectionsAreValuelessExactNames) {
  EXPECT_EQ(SdpAttribute::property("sendonly").direction(), MediaDirection::Sendonly);
  EXPECT_EQ(SdpAttribute::property("inactive").direction(), MediaDirection::Inactive);
  EXPECT_FALSE(SdpAttribute("sendonly", "x").direction().has_value());
  // An empty value is still a value, so this is not a direction either.
  EXPECT_FALSE(SdpAttribute("sendonly", "").direction().has_value());
  EXPECT_FALSE(SdpAttribute::property("SENDONLY").direction().has_value());
  EXPECT_EQ(direction_name(MediaDirection::Recvonly), "recvonly");
}

TEST(SdpModel, ConnectionAddresses) {
  // The address ends at the first slash; the TTL and address count after it are ignored.
  SdpConnection multicast{"IN", "IP4", "224.2.1.1/127/3"};
  EXPECT_EQ(multicast.ip_address(), IpAddress::parse("224.2.1.1"));
  EXPECT_FALSE(multicast.is_unspecified());
  EXPECT_TRUE((SdpConnection{"IN", "IP4", "0.0.0.0"}).is_unspecified());
  EXPECT_TRUE((SdpConnection{"IN", "IP6", "::"}).is_unspecified());
  // A host name gives no address, and without one the connection cannot count as unspecified.
  SdpConnection host{"IN", "IP4", "host.example.com"};
  EXPECT_FALSE(host.ip_address().has_value());
  EXPECT_FALSE(host.is_unspecified());
  // An octet with a leading zero is refused, not read as 1.
  EXPECT_FALSE((SdpConnection{"IN", "IP4", "192.0.2.01"}).ip_address().has_value());
  // The hold address in each of its forms, and addresses and texts next to it.
  const std::pair<const char*, bool> unspecified[] = {
      {"0.0.0.0/127", true},     {"::ffff:0.0.0.0", true}, {"0:0:0:0:0:0:0:0", true}, {"0000::0/64", true},
      {"::0.0.0.0", true},       {"0.0.0.1", false},       {"10.0.0.0", false},       {"::ffff:0.0.0.1", false},
      {"::1", false},            {"fe80::", false},        {"::ffff:1:0", false},     {"00.0.0.0", false},
      {"0.0.0.0.0", false},      {"0.0.0.01", false},      {"", false},               {"/0", false},
  };
  // The suffix from the slash on is cut off before the test, and an IPv4-mapped zero address
  // counts as unspecified. "::ffff:1:0" does not: its last 32 bits are 0.1.0.0.
  for (const auto& [text, expected] : unspecified) {
    EXPECT_EQ((SdpConnection{"IN", "IP4", text}).is_unspecified(), expected) << text;
  }

  auto v6 = IpAddress::parse("2001:0db8:0000:0000:0000:0000:0000:0001");
  ASSERT_TRUE(v6.has_value());
  // The address is written in its shortest form, whatever spelling it was parsed from.
  EXPECT_EQ(SdpConnection::from_ip(*v6), (SdpConnection{"IN", "IP6", "2001:db8::1"}));
  SdpOrigin origin(7, 8, *IpAddress::parse("192.0.2.1"));
  EXPECT_EQ(origin.username, "-");
  EXPECT_EQ(origin.addr_type, "IP4");
  EXPECT_EQ(origin.address, "192.0.2.1");
  EXPECT_EQ((SocketAddress{*v6, 5004}).to_string(), "[2001:db8::1]:5004");
}

// The name must match exactly, case included, and be followed by a colon and a number. The largest
// uint64_t is accepted, and one more is refused instead of wrapping to 0.
TEST(SdpModel, BandwidthValues) {
  EXPECT_EQ(parse_bandwidth("RS", "RS:0"), 0u);
  EXPECT_EQ(parse_bandwidth("RS", "RS:+5"), 5u);
  EXPECT_EQ(parse_bandwidth("AS", "AS:18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"RS:", "RS:-1", "RS:x", "RR:0", "rs:0", "RS", "RS:+", "RS:18446744073709551616"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_bandwidth("RS", bad).has_value());
  }
}

TEST(SdpModel, StaticPayloadTable) {
  EXPECT_EQ(*static_payload_format(18), (Rtpmap{18, "G729", 8000, std::nullopt}));
  EXPECT_EQ(*static_payload_format(10), (Rtpmap{10, "L16", 44100, "2"}));
  EXPECT_EQ(static_payload_format(9)->clock_rate, 8000u);
  EXPECT_EQ(static_payload_format(28)->encoding, "nv");
  int known = 0;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  // Each has_value() adds 0 or 1, so adding or removing a table entry changes the total below.
  for (int pt = 0; pt < 256; ++pt) known += static_payload_format(static_cast<uint8_t>(pt)).has_value();
  EXPECT_EQ(known, 24);
  for (uint8_t none : {1, 2, 19, 24, 27, 29, 30, 35, 96}) EXPECT_FALSE(static_payload_format(none).has_value());
}

TEST(SdpModel, SecuredProfilesAndPayloadTypes) {
  // Case is ignored and a transport prefix is allowed, but SAVPX below shows that merely
  // containing SAVP is not enough.
  for (const char* p : {"RTP/SAVP", "RTP/SAVPF", "UDP/TLS/RTP/SAVP", "rtp/savpf"}) {
    EXPECT_TRUE(MediaDescription("audio", 9, p, {}).is_secured()) << p;
  }
  for (const char* p : {"RTP/AVP", "RTP/AVPF", "SAVPX", ""}) {
    EXPECT_FALSE(MediaDescription("audio", 9, p, {}).is_secured()) << p;
  }
  // Formats that are not numbers from 0 to 255 are skipped, and the rest keep their order; "+8" is
  // read as 8.
  MediaDescription m("audio", 9, "RTP/AVP", {"0", "+8", "256", "x", "101"});
  EXPECT_EQ(m.payload_types(), (std::vector<uint8_t>{0, 8, 101}));
}

TEST(SdpModel, SectionDirectionFallsBackToTheSession) {
  SessionDescription s = SessionDescription::new_local(SdpOrigin(1, 1, *IpAddress::parse("192.0.2.1")),
                                                       SdpConnection::from_ip(*IpAddress::parse("192.0.2.1")));
  MediaDescription m("audio", 9, "RTP/AVP", {"0"});
  // With no direction in the section or the session, the result is sendrecv.
  EXPECT_EQ(m.direction(s), MediaDirection::Sendrecv);
  s.attributes.push_back(SdpAttribute("sendonly", "x"));  // not a direction at session level
  EXPECT_EQ(m.direction(s), MediaDirection::Sendrecv);
  s.attributes.push_back(SdpAttribute::property("sendonly"));
  EXPECT_EQ(m.direction(s), MediaDirection::Sendonly);
  m.attributes.push_back(SdpAttribute("inactive", "x"));  // a section direction with a value still counts
  // The section's own direction wins over the session's sendonly.
  EXPECT_EQ(m.direction(s), MediaDirection::Inactive);
}

}  // namespace
}  // namespace tavrin::sdp
