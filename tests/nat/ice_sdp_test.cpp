// First-byte demultiplexing, candidate lines, the ICE attributes of a media
// section and the default-destination (ice-mismatch) check.
#include <gtest/gtest.h>

#include "core/sdp/parser.hpp"
#include "nat/ice_sdp.hpp"

namespace tavrin::nat {
namespace {

// The kind depends on more than the first byte when that byte is in the STUN range: a lone 0x00
// and a header with a wrong length both come out as Other. DTLS and RTP are settled by the first
// byte alone, so one or two bytes are enough for them.
TEST(IceSdp, FirstByteDemultiplexing) {
  // Message type 0x0001, length 0, then the magic cookie 21 12 A4 42; zeros for the transaction id
  // fill it up to the 20 bytes of a STUN header.
  std::vector<uint8_t> stun{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  stun.resize(20, 0);
  auto odd_length = stun;
  // The length field now says 2 while nothing follows the header, and 2 is no multiple of four.
  odd_length[3] = 2;
  // The single bytes sit on both sides of the range edges: 0x13 is out and 0x14 in, 0x3F is in and
  // 0x40 out, 0x80 and 0xBF are in and 0xC0 out. Moving a bound by one breaks a row.
  const struct {
    std::vector<uint8_t> bytes;
    DatagramKind kind;
  } cases[] = {
      {{}, DatagramKind::Other},          {{0x00}, DatagramKind::Other},       {stun, DatagramKind::Stun},
      {odd_length, DatagramKind::Other},  {{0x16, 0xfe}, DatagramKind::Dtls},  {{0x80}, DatagramKind::Rtp},
      {{0xBF}, DatagramKind::Rtp},        {{0x40}, DatagramKind::Other},       {{0xC0}, DatagramKind::Other},
      {{0x13}, DatagramKind::Other},      {{0x14}, DatagramKind::Dtls},        {{0x3F}, DatagramKind::Dtls},
  };
  for (const auto& c : cases) {
    // The -1 stands for empty input, where bytes[0] must not be read. It also makes the expression
    // an int, so the byte prints as a number and not as a character.
    EXPECT_EQ(ice_demux_first_byte(c.bytes), c.kind) << (c.bytes.empty() ? -1 : c.bytes[0]);
  }
}

TEST(IceSdp, CandidateGrammar) {
  const std::string base = "1 1 UDP 2130706431 192.0.2.1 5000 typ host";
  const auto parsed = SdpCandidate::parse(base);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->value(), base);
  // Tabs, runs of spaces, a trailing space and a lower-case transport give an equal candidate, so
  // none of these spellings may survive in the parsed value.
  EXPECT_EQ(SdpCandidate::parse("1\t1  udp \t 2130706431 192.0.2.1   5000 typ host "), parsed);
  // Each line breaks one rule: the component runs from 1 to 256, the priority from 1 to
  // 4294967295, the port ends at 65535, and a foundation has at most 32 characters, with no
  // hyphen. Unlike the transport, "typ" and the type name are case-sensitive, and an IPv6 address
  // takes no brackets.
  const char* refused[] = {
      "1 1 tcp 2130706431 192.0.2.1 5000 typ host",
      "1 0 UDP 2130706431 192.0.2.1 5000 typ host",
      "1 257 UDP 2130706431 192.0.2.1 5000 typ host",
      "1 1 UDP 0 192.0.2.1 5000 typ host",
      "123456789012345678901234567890123 1 UDP 1 192.0.2.1 5000 typ host",
      "a-b 1 UDP 1 192.0.2.1 5000 typ host",
      "1 1 UDP 1 host.example.com 5000 typ host",
      "1 1 UDP 1 192.0.2.1 5000 typ HOST",
      "1 1 UDP 1 192.0.2.1 5000 TYP host",
      "1 1 UDP 4294967296 192.0.2.1 5000 typ host",
      "1 + UDP 1 192.0.2.1 5000 typ host",
      "1 1 UDP 1 [2001:db8::1] 5000 typ host",
      "1 1 UDP 1 192.0.2.1 65536 typ host",
      "1 1 UDP 1 192.0.2.1 5000 typ",
  };
  for (const char* line : refused) EXPECT_FALSE(SdpCandidate::parse(line).has_value()) << line;
  const auto related = SdpCandidate::parse("2 1 UDP 1694498815 198.51.100.7 6000 typ srflx raddr 192.0.2.1 rport 5000");
  ASSERT_TRUE(related.has_value());
  // raddr and rport are two separate tokens on the line and become one socket address here.
  EXPECT_EQ(related->related_address, util::SocketAddress::parse("192.0.2.1:5000"));
  // A missing rport, a missing raddr or an unreadable raddr costs only the related address. The
  // candidate itself stays usable, whereas an unreadable connection address refuses the whole
  // line.
  for (const char* line : {"2 1 UDP 1 198.51.100.7 6000 typ srflx raddr 192.0.2.1",
                           "2 1 UDP 1 198.51.100.7 6000 typ srflx generation 0",
                           "2 1 UDP 1 198.51.100.7 6000 typ srflx raddr x rport 5000"}) {
    const auto c = SdpCandidate::parse(line);
    ASSERT_TRUE(c.has_value()) << line;
    EXPECT_FALSE(c->related_address.has_value()) << line;
  }
  // The component is left at its default, which is written as 1. The address goes in with all its
  // zero groups and comes out as 2001:db8::1, without the brackets that the socket address text
  // needs.
  SdpCandidate v6;
  v6.foundation = "x/+9";
  v6.address = *util::SocketAddress::parse("[2001:db8:0:0:0:0:0:1]:7000");
  v6.priority = 1;
  v6.candidate_type = CandidateType::Relay;
  v6.related_address = util::SocketAddress::parse("192.0.2.9:1");
  EXPECT_EQ(v6.value(), "x/+9 1 UDP 1 2001:db8::1 7000 typ relay raddr 192.0.2.9 rport 1");
  EXPECT_EQ(SdpCandidate::parse(v6.value()), v6);
}

sdp::SessionDescription parse_sdp(const std::string& text) {
  auto parsed = sdp::sdp_parse_default(text);
  // A non-fatal check, because the fatal gtest macros cannot be used in a function that returns a
  // value. A failed parse therefore yields an empty description, on which media.at(0) throws.
  EXPECT_TRUE(parsed.has_value());
  return parsed ? std::move(*parsed) : sdp::SessionDescription{};
}

std::string offer(std::string_view session_lines, std::string_view media_lines, std::string_view connection = "c=IN IP4 192.0.2.1\r\n",
                  uint16_t port = 5000) {
  // The order matters: session_lines come before the m= line and so belong to the session,
  // media_lines come after it and belong to the audio section. Callers end each line with CRLF
  // themselves.
  return "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\n" + std::string(connection) + "t=0 0\r\n" +
         std::string(session_lines) + "m=audio " + std::to_string(port) + " RTP/AVP 0\r\n" + std::string(media_lines);
}

TEST(IceSdp, ReadingTheAttributes) {
  const auto s = parse_sdp(offer("a=ice-ufrag:sess\r\na=ice-pwd:sesspassword\r\na=ice-options:trickle ice2\r\n"
                                 "a=ice-pacing:50\r\na=ice-lite\r\n",
                                 "a=ice-ufrag:media\r\na=candidate:1 1 UDP 2130706431 192.0.2.1 5000 typ host\r\n"
                                 "a=candidate:bad line\r\na=candidate:2 1 tcp 1 192.0.2.1 9 typ host\r\na=ice-mismatch\r\n"));
  const auto ice = read_ice_attributes(s, s.media.at(0));
  ASSERT_TRUE(ice.has_value());
  // Section and session are merged attribute by attribute: the section's own ufrag wins, while the
  // password, absent there, comes from the session.
  EXPECT_EQ(ice->ufrag, "media");
  EXPECT_EQ(ice->password, "sesspassword");
  // The option is found as the second word of "trickle ice2".
  EXPECT_TRUE(ice->ice2);
  EXPECT_TRUE(ice->lite);
  EXPECT_TRUE(ice->mismatch);
  EXPECT_EQ(ice->pacing, util::Duration::from_millis(50));
  // One of three candidate lines counts: the malformed one and the tcp one are dropped without
  // spoiling the section.
  EXPECT_EQ(ice->candidates.size(), 1u);

  // A sign, no digits, a unit and eleven digits are each refused. The credentials are present in
  // every round, so the result exists and only the pacing is empty.
  for (const char* pacing : {"+50", "", "50ms", "12345678901"}) {
    const auto p = parse_sdp(offer(std::string("a=ice-ufrag:u\r\na=ice-pwd:p\r\na=ice-pacing:") + pacing + "\r\n", ""));
    EXPECT_FALSE(read_ice_attributes(p, p.media.at(0))->pacing.has_value()) << pacing;
  }
  const auto ice2x = parse_sdp(offer("a=ice-ufrag:u\r\na=ice-pwd:p\r\na=ice-options:ice2x\r\n", ""));
  // Options are compared as whole words, so a longer word that begins with ice2 does not count.
  EXPECT_FALSE(read_ice_attributes(ice2x, ice2x.media.at(0))->ice2);
  // A media-level ice-ufrag without a value hides the session's: no ICE.
  const auto empty = parse_sdp(offer("a=ice-ufrag:u\r\na=ice-pwd:p\r\n", "a=ice-ufrag\r\n"));
  EXPECT_FALSE(read_ice_attributes(empty, empty.media.at(0)).has_value());
  // A ufrag without a password is not enough for ICE either.
  const auto none = parse_sdp(offer("a=ice-ufrag:u\r\n", ""));
  EXPECT_FALSE(read_ice_attributes(none, none.media.at(0)).has_value());
}

// Lines a hostile or careless far end may send: priorities past 32 bits,
// transports other than UDP, addresses that are not plain IP literals. Each
// refused line is skipped alone; the section keeps its other candidates.
TEST(IceSdp, HostileCandidateLines) {
  // 18446744073709551617 is 2^64 + 1 and would wrap round to the valid priority 1 in unchecked
  // 64-bit arithmetic. "ud" and "udpx" catch a transport comparison that looks only at a prefix.
  const char* refused[] = {
      "1 1 UDP 99999999999999999999999999999999 192.0.2.1 5000 typ host",
      "1 1 UDP 18446744073709551617 192.0.2.1 5000 typ host",
      "1 1 UDP -1 192.0.2.1 5000 typ host",
      "1 1 UDP 1e9 192.0.2.1 5000 typ host",
      "1 1 TCP 2130706431 192.0.2.1 9 typ host tcptype active",
      "1 1 UDP/TLS 1 192.0.2.1 5000 typ host",
      "1 1 ud 1 192.0.2.1 5000 typ host",
      "1 1 udpx 1 192.0.2.1 5000 typ host",
      "1 1 DTLS 1 192.0.2.1 5000 typ host",
      "1 1 UDP 1 fe80::1%eth0 5000 typ host",
      "1 1 UDP 1 192.0.2 5000 typ host",
      "1 1 UDP 1 abcd.local 5000 typ host",
      "1 1 UDP 1 192.0.2.1 -5000 typ host",
      "1 99999 UDP 1 192.0.2.1 5000 typ host",
      "",
      "1",
  };
  for (const char* line : refused) EXPECT_FALSE(SdpCandidate::parse(line).has_value()) << line;
  // The far edges that must still pass: the largest 32-bit priority, component 256, ports 0 and
  // 65535, a leading plus sign and leading zeros. An IPv4-mapped address stays IPv6 and is not
  // folded into 192.0.2.1.
  const struct {
    const char* line;
    uint32_t priority;
    uint16_t component;
    const char* address;
  } accepted[] = {
      {"1 1 UDP 4294967295 192.0.2.1 5000 typ host", 4294967295u, 1, "192.0.2.1:5000"},
      {"1 +256 UDP +00000000001 192.0.2.1 +0 typ host", 1, 256, "192.0.2.1:0"},
      {"1 1 UDP 1 ::ffff:192.0.2.1 65535 typ relay raddr 1.2.3.4 rport 99999", 1, 1, "[::ffff:192.0.2.1]:65535"},
  };
  for (const auto& a : accepted) {
    const auto c = SdpCandidate::parse(a.line);
    ASSERT_TRUE(c.has_value()) << a.line;
    EXPECT_EQ(c->priority, a.priority) << a.line;
    EXPECT_EQ(c->component, a.component) << a.line;
    EXPECT_EQ(c->address, util::SocketAddress::parse(a.address)) << a.line;
    EXPECT_FALSE(c->related_address.has_value()) << a.line;  // an rport past 16 bits is no related address
  }

  // Many candidates, every tenth line hostile: the others all arrive, in
  // order. Two hundred pass through the SDP parser; a description of a
  // thousand is past its limits and refused whole before any line is read,
  // while a section holding a thousand in memory is read in full.
  auto candidate_lines = [](uint32_t count, std::vector<uint32_t>& expected) {
    std::vector<std::string> lines;
    for (uint32_t i = 0; i < count; ++i) {
      // Carries into the third octet past 255, so every line has its own address: 999 gives
      // 10.0.3.231.
      const std::string address = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
      // Hits 9, 19, 29 and so on, which leaves 180 good lines of 200 and 900 of 1000.
      const bool hostile = i % 10 == 9;
      lines.push_back(std::to_string(i) + (hostile ? " 1 TCP " : " 1 UDP ") + std::to_string(i + 1) + " " + address +
                      (hostile ? " 9 typ host" : " 5000 typ host"));
      // The priority i + 1 tells the lines apart and shows their order; plain i would make the
      // first line invalid, since priority 0 is refused.
      if (!hostile) expected.push_back(i + 1);
    }
    return lines;
  };
  auto priorities_of = [](const std::optional<IceSdpAttributes>& ice) {
    std::vector<uint32_t> out;
    // A missing result becomes an empty list, so the comparison fails cleanly instead of reading
    // an empty optional.
    if (ice) {
      for (const auto& c : ice->candidates) out.push_back(c.priority);
    }
    return out;
  };
  for (const uint32_t count : {200u, 1000u}) {
    SCOPED_TRACE(count);
    std::vector<uint32_t> expected;
    const auto lines = candidate_lines(count, expected);
    std::string media = "a=ice-ufrag:u\r\na=ice-pwd:p\r\n";
    for (const auto& line : lines) media += "a=candidate:" + line + "\r\n";
    const auto parsed = sdp::sdp_parse_default(offer("", media));
    if (count == 200) {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(priorities_of(read_ice_attributes(*parsed, parsed->media.at(0))), expected);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind, sdp::SdpErrorKind::BodyTooLarge);
    }
    // Built by hand for both counts, so the parser's size limit plays no part and only the
    // attribute reader is tested.
    sdp::SessionDescription session;
    sdp::MediaDescription section("audio", 5000, "RTP/AVP", {"0"});
    section.attributes.emplace_back("ice-ufrag", "u");
    section.attributes.emplace_back("ice-pwd", "p");
    for (const auto& line : lines) section.attributes.emplace_back("candidate", line);
    EXPECT_EQ(priorities_of(read_ice_attributes(session, section)), expected);
  }
}

TEST(IceSdp, WritingTheAttributes) {
  sdp::SessionDescription session;
  sdp::MediaDescription media("audio", 5000, "RTP/AVP", {"0"});
  SdpCandidate c = *SdpCandidate::parse("1 1 UDP 2130706431 192.0.2.1 5000 typ host");
  write_ice_credentials(media, {"ufrag", "password"}, std::span(&c, 1));
  // 1,999,900 microseconds are 1999.9 ms and are written as 1999: the fraction is cut off, not
  // rounded.
  write_ice_pacing(session, util::Duration::from_micros(1'999'900));
  write_ice_lite(session);
  std::string text;
  media.fmt(text);
  // Writing the credentials also adds the ice2 option, ahead of the candidates.
  EXPECT_EQ(text, "m=audio 5000 RTP/AVP 0\r\na=ice-ufrag:ufrag\r\na=ice-pwd:password\r\na=ice-options:ice2\r\n"
                  "a=candidate:1 1 UDP 2130706431 192.0.2.1 5000 typ host\r\n");
  ASSERT_EQ(session.attributes.size(), 2u);
  // Pacing and ice-lite go to the session, in the order of the calls above, not to the media
  // section.
  EXPECT_EQ(session.attributes[0], sdp::SdpAttribute("ice-pacing", "1999"));
  EXPECT_EQ(session.attributes[1], sdp::SdpAttribute::property("ice-lite"));
}

TEST(IceSdp, DefaultDestination) {
  auto candidates = [](std::vector<std::string> lines) {
    std::vector<SdpCandidate> out;
    // Dereferences without a check, so every line passed in must be a valid candidate.
    for (const auto& line : lines) out.push_back(*SdpCandidate::parse(line));
    return out;
  };
  const auto placeholder = parse_sdp(offer("", "", "c=IN IP4 0.0.0.0\r\n", 9));
  const auto far = candidates({"1 1 UDP 1 192.0.2.1 5000 typ host"});
  EXPECT_FALSE(ice_default_destination_missing(placeholder, placeholder.media[0], far, true));
  // RTCP of 0.0.0.0 port 10 is looked for among component 2.
  EXPECT_TRUE(ice_default_destination_missing(placeholder, placeholder.media[0], far, false));
  EXPECT_FALSE(ice_default_destination_missing(placeholder, placeholder.media[0],
                                               candidates({"1 2 UDP 1 0.0.0.0 10 typ host"}), false));
  const auto plain = parse_sdp(offer("", ""));
  // Port 5000 is matched by component 1 and the RTCP port, 5000 + 1, by component 2.
  const auto both = candidates({"1 1 UDP 1 192.0.2.1 5000 typ host", "1 2 UDP 1 192.0.2.1 5001 typ host"});
  EXPECT_FALSE(ice_default_destination_missing(plain, plain.media[0], both, false));
  // The c= address and port only as a component 2 candidate.
  EXPECT_TRUE(ice_default_destination_missing(plain, plain.media[0],
                                              candidates({"1 2 UDP 1 192.0.2.1 5000 typ host"}), false));
  EXPECT_TRUE(ice_default_destination_missing(plain, plain.media[0], {}, false));
  // RTCP off, or an rtcp attribute naming the destination.
  const auto off = parse_sdp(offer("", "b=RS:0\r\nb=RR: 0\r\n"));
  // The list has no component 2, so this would be true if RTCP were still expected. The space in
  // "RR: 0" does not stop it from being read as zero.
  EXPECT_FALSE(ice_default_destination_missing(off, off.media[0], far, false));
  const auto rtcp = parse_sdp(offer("", "a=rtcp:6000 IN IP4 198.51.100.2\r\n"));
  EXPECT_FALSE(ice_default_destination_missing(
      rtcp, rtcp.media[0], candidates({"1 1 UDP 1 192.0.2.1 5000 typ host", "1 2 UDP 1 198.51.100.2 6000 typ host"}),
      false));
  const auto bad_rtcp = parse_sdp(offer("", "a=rtcp:x\r\n"));
  // An unreadable rtcp value drops the RTCP check. Falling back to port 5001 would give true, as
  // no component 2 is listed.
  EXPECT_FALSE(ice_default_destination_missing(bad_rtcp, bad_rtcp.media[0], far, false));
  const auto host_name = parse_sdp(offer("", "", "c=IN IP4 media.example.com\r\n"));
  // A host name cannot be compared with IP candidates, so nothing is reported even for an empty
  // list, which counts as missing when c= holds an IP address.
  EXPECT_FALSE(ice_default_destination_missing(host_name, host_name.media[0], {}, false));
}

}  // namespace
}  // namespace tavrin::nat
