// The writer's exact text, in which no value adds a line, and the offered
// media sections: formats, numbered telephone-event formats, RTCP and keying
// attributes, protocol and direction.
#include <gtest/gtest.h>

#include "core/sdp/answer.hpp"
#include "core/sdp/offer.hpp"
#include "core/sdp/parser.hpp"
#include "core/sdp/writer.hpp"

namespace tavrin::sdp {
namespace {

// The parse result is dereferenced unchecked, so the text must be a valid address.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

// Returns the lines as the writer produces them, without their ending. It relies on fmt finishing
// each attribute with CR LF, the two characters cut off here.
std::vector<std::string> attribute_lines(const MediaDescription& m) {
  std::vector<std::string> out;
  for (const auto& a : m.attributes) {
    std::string line;
    a.fmt(line);
    out.push_back(line.substr(0, line.size() - 2));
  }
  return out;
}

TEST(SdpWriter, SkeletonWritesFiveLines) {
  auto d = SessionDescription::new_local(SdpOrigin(1, 1, ip("192.0.2.1")), SdpConnection::from_ip(ip("192.0.2.1")));
  EXPECT_EQ(d.to_string(), "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n");
}

TEST(SdpWriter, ValuesPortCountsAndEmptyFormatLists) {
  auto d = SessionDescription::new_local(SdpOrigin(1, 2, ip("2001:db8::1")), SdpConnection::from_ip(ip("2001:db8::1")));
  // An empty value keeps its colon, a=x:, while a missing one is written as a=y. Parsing back to
  // an equal description depends on that difference.
  d.attributes = {SdpAttribute("x", ""), SdpAttribute::property("y")};
  MediaDescription counted("audio", 9, "RTP/AVP", {"0"});
  counted.port_count = 2;
  d.media.push_back(counted);
  // With no formats the m= line ends right after the protocol, without a trailing space.
  d.media.emplace_back("audio", 0, "RTP/AVP", std::vector<std::string>{});
  EXPECT_EQ(d.to_string(),
            "v=0\r\no=- 1 2 IN IP6 2001:db8::1\r\ns=-\r\nc=IN IP6 2001:db8::1\r\nt=0 0\r\na=x:\r\na=y\r\n"
            "m=audio 9/2 RTP/AVP 0\r\nm=audio 0 RTP/AVP\r\n");
  auto again = sdp_parse_default(d.to_string());
  ASSERT_TRUE(again.has_value());
  // Equality covers the whole model, so the port count, the empty format list and the empty value
  // must all survive the round trip.
  EXPECT_EQ(*again, d);
}

// Every line break of the written text is CR LF, and there is no other CR or LF.
bool only_crlf_breaks(std::string_view text) {
  // Both directions are checked, since a CR without LF and an LF without CR are separate faults.
  // The bounds tests make a CR at the very end and an LF at the very start fail too.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  }
  return true;
}

TEST(SdpWriter, NoTextAddsALine) {
  // A peer's values keep a lone CR, at which other parsers end a line. An
  // answer copies the offer's r= lines, rtpmap and fmtp values; none of them
  // may reach the wire as a line of its own.
  auto offer = sdp_parse_default(
      "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=a\rc=IN IP4 203.0.113.66\r\nt=0 0\r\nr=1d\ra=crypto:evil\r\n"
      "m=audio 4000 RTP/AVP 96\r\na=rtpmap:96 opus\ra=x/48000/2\r\na=fmtp:96 minptime=10\ra=sendonly\r\n");
  ASSERT_TRUE(offer.has_value()) << offer.error().fmt();
  // The model keeps the CR as received; it is removed only on writing, so code that reads values
  // directly still sees it.
  EXPECT_EQ(offer->media[0].fmtp(96), "minptime=10\ra=sendonly");
  // Writing the parsed offer back also covers its s= line, which the answer below does not copy.
  EXPECT_TRUE(only_crlf_breaks(offer->to_string()));
  AnswerStream stream;
  stream.port = 5000;
  stream.formats = {"96"};
  auto answer = build_sdp_answer(*offer, SdpOrigin(1, 1, ip("192.0.2.9")), SdpConnection::from_ip(ip("192.0.2.9")),
                                 std::vector<std::optional<AnswerStream>>{std::move(stream)});
  ASSERT_TRUE(answer.has_value());
  std::string text = answer->to_string();
  EXPECT_TRUE(only_crlf_breaks(text)) << text;
  // The CR is dropped with nothing put in its place, so the texts around it join: "1d", CR,
  // "a=crypto:evil" becomes "r=1da=crypto:evil", one harmless r= line.
  EXPECT_EQ(text,
            "v=0\r\no=- 1 1 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\nr=1da=crypto:evil\r\n"
            "m=audio 5000 RTP/AVP 96\r\na=rtpmap:96 opusa=x/48000/2\r\na=fmtp:96 minptime=10a=sendonly\r\n"
            "a=sendrecv\r\n");

  // Texts an application puts into the model are written the same way.
  MediaDescription m("audio", 9, "RTP/AVP", {"0\n"});
  // A complete CR LF inside a value is removed just like a lone CR or LF, and attribute names are
  // treated the same as values.
  m.attributes = {SdpAttribute("fingerprint", "sha-256 AB\r\na=setup:active"), SdpAttribute::property("x\ny")};
  m.connection = SdpConnection{"IN", "IP4", "192.0.2.1\n"};
  std::string section;
  m.fmt(section);
  EXPECT_EQ(section, "m=audio 9 RTP/AVP 0\r\nc=IN IP4 192.0.2.1\r\na=fingerprint:sha-256 ABa=setup:active\r\na=xy\r\n");
}

// Makes a format without fmtp parameters; tests that need them add them with
// OfferFormat::with_fmtp.
OfferFormat format(uint8_t pt, const char* name, uint32_t rate, std::optional<std::string> channels = std::nullopt) {
  return OfferFormat{Rtpmap{pt, name, rate, std::move(channels)}, std::nullopt};
}

TEST(SdpOffer, TelephoneEventsPerClockRate) {
  MediaOffer offer;
  offer.formats = {OfferFormat::with_fmtp(format(96, "opus", 48000, "2"), "useinbandfec=1"), format(0, "PCMU", 8000)};
  offer.telephone_event = true;
  offer.rtcp_mux = true;
  offer.rtcp_xr = true;
  // Each distinct clock rate gets one event format, in the order the rates first appear. Opus
  // already uses 96, so 48000 gets 97 and 8000 gets 98.
  EXPECT_EQ(assign_payload_types(offer), (std::vector<EventFormat>{{97, 48000}, {98, 8000}}));
  MediaDescription m = build_offer_media(offer, "audio", 5004, MediaDirection::Sendrecv);
  EXPECT_EQ(m.proto, "RTP/AVP");
  // The event formats come after the listed ones, so they do not change the order of preference
  // among the codecs.
  EXPECT_EQ(m.formats, (std::vector<std::string>{"96", "0", "97", "98"}));
  // Each rtpmap is followed directly by its fmtp, then come the RTCP attributes, with the
  // direction last.
  EXPECT_EQ(attribute_lines(m),
            (std::vector<std::string>{"a=rtpmap:96 opus/48000/2", "a=fmtp:96 useinbandfec=1", "a=rtpmap:0 PCMU/8000",
                                      "a=rtpmap:97 telephone-event/48000", "a=fmtp:97 0-15",
                                      "a=rtpmap:98 telephone-event/8000", "a=fmtp:98 0-15", "a=rtcp-mux",
                                      "a=rtcp-xr:voip-metrics", "a=sendrecv"}));
  // The section has no connection of its own and so relies on the session's c= line.
  EXPECT_FALSE(m.connection.has_value());
}

TEST(SdpOffer, EventPayloadTypeNumbering) {
  MediaOffer offer;
  offer.telephone_event = true;
  // With no formats to take a clock rate from, a single event format at 8000 is still assigned,
  // starting at 96.
  EXPECT_EQ(assign_payload_types(offer), (std::vector<EventFormat>{{96, 8000}}));
  offer.telephone_event = false;
  offer.formats = {format(0, "PCMU", 8000)};
  EXPECT_TRUE(assign_payload_types(offer).empty());

  offer.telephone_event = true;
  offer.formats.clear();
  // This takes every number from 96 to 127, the whole range events are numbered from, so the
  // assignment comes back empty instead of reusing one.
  for (int pt = 96; pt <= 127; ++pt) offer.formats.push_back(format(static_cast<uint8_t>(pt), "x", 8000));
  EXPECT_TRUE(assign_payload_types(offer).empty());

  // Rates beyond the free numbers get none; later numbers skip used ones.
  offer.formats = {format(96, "a", 8000), format(98, "b", 16000), format(127, "c", 48000)};
  // 96 is taken, so the first rate gets 97; 98 is taken, so the second gets 99; the third gets
  // 100. A used number is skipped, not the rate.
  EXPECT_EQ(assign_payload_types(offer), (std::vector<EventFormat>{{97, 8000}, {99, 16000}, {100, 48000}}));
  offer.formats.clear();
  // Only 126 and 127 stay free while the list has three rates. 8000 and 16000 get them in order,
  // and 32000 goes without.
  for (int pt = 96; pt <= 125; ++pt) offer.formats.push_back(format(static_cast<uint8_t>(pt), "x", 8000));
  offer.formats.push_back(format(0, "y", 16000));
  offer.formats.push_back(format(8, "z", 32000));
  EXPECT_EQ(assign_payload_types(offer), (std::vector<EventFormat>{{126, 8000}, {127, 16000}}));
}

TEST(SdpOffer, KeyingSetsTheProtocolAndAttributes) {
  // The lengths fit the suite: AES-128 takes a 16-byte key, and SRTP adds a 14-byte salt.
  CryptoKeys keys(1, CryptoSuite::AesCm128HmacSha1_80, join_key_salt(std::vector<uint8_t>(16, 1), std::vector<uint8_t>(14, 2)));
  MediaOffer offer;
  offer.formats = {format(0, "PCMU", 8000)};
  std::vector<CryptoAttribute> list;
  list.push_back(CryptoAttribute::write(keys));
  MediaOffer sdes = MediaOffer::with_keying(std::move(offer), SdesKeying{std::move(list)});
  MediaDescription m = build_offer_media(sdes, "audio", 5004, MediaDirection::Sendonly);
  EXPECT_EQ(m.proto, "RTP/SAVP");
  // The expected line is made from the same keys a second time, so the test needs write to give
  // the same text for equal keys.
  std::string crypto_line = "a=crypto:" + std::string(CryptoAttribute::write(keys).to_text());
  EXPECT_EQ(attribute_lines(m), (std::vector<std::string>{"a=rtpmap:0 PCMU/8000", crypto_line, "a=sendonly"}));

  std::vector<CryptoAttribute> best_list;
  best_list.push_back(CryptoAttribute::write(keys));
  // Best effort keeps the crypto line but offers the plain profile, so the protocol goes back from
  // RTP/SAVP to RTP/AVP.
  MediaOffer best = MediaOffer::with_keying(std::move(sdes), SdesBestEffortKeying{std::move(best_list)});
  m = build_offer_media(best, "audio", 5004, MediaDirection::Sendonly);
  EXPECT_EQ(m.proto, "RTP/AVP");
  EXPECT_EQ(attribute_lines(m)[1], crypto_line);

  // New keying replaces the old: the crypto line is gone from the section, and the fingerprint and
  // setup lines stand in its place.
  MediaOffer dtls = MediaOffer::with_keying(std::move(best), DtlsKeying{"sha-256 AB:CD", "actpass"});
  m = build_offer_media(dtls, "audio", 5004, MediaDirection::Inactive);
  EXPECT_EQ(m.proto, "UDP/TLS/RTP/SAVP");
  EXPECT_EQ(attribute_lines(m), (std::vector<std::string>{"a=rtpmap:0 PCMU/8000", "a=fingerprint:sha-256 AB:CD",
                                                          "a=setup:actpass", "a=inactive"}));
}

// Without a fingerprint the section is left untouched. With one, every setup attribute here
// becomes actpass, including the duplicate that had no value.
TEST(SdpOffer, SetupBecomesActpassOnlyWithAFingerprint) {
  MediaDescription plain("audio", 9, "RTP/AVP", {"0"});
  plain.attributes = {SdpAttribute("setup", "active"), SdpAttribute::property("setup")};
  set_setup_actpass(plain);
  EXPECT_EQ(plain.attributes[0].value, "active");
  EXPECT_FALSE(plain.attributes[1].value.has_value());

  // Works on a copy, so the two setup attributes start from the values just checked.
  MediaDescription dtls = plain;
  dtls.attributes.emplace_back("fingerprint", "sha-256 00");
  set_setup_actpass(dtls);
  EXPECT_EQ(dtls.attributes[0].value, "actpass");
  EXPECT_EQ(dtls.attributes[1].value, "actpass");
}

TEST(SdpOffer, JoinKeySaltSplitsAtTheKeyLength) {
  // Key and salt lie in one buffer, and key_len marks the split: with 3 key bytes and 2 salt
  // bytes, key() gives the first three and salt() the rest.
  KeySalt joined = join_key_salt(std::vector<uint8_t>{1, 2, 3}, std::vector<uint8_t>{4, 5});
  EXPECT_EQ(joined.key_len, 3u);
  EXPECT_EQ(std::vector<uint8_t>(joined.key().begin(), joined.key().end()), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(std::vector<uint8_t>(joined.salt().begin(), joined.salt().end()), (std::vector<uint8_t>{4, 5}));
}

}  // namespace
}  // namespace tavrin::sdp
