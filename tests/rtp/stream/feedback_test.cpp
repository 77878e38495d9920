// RTCP feedback: a=rtcp-fb values read and agreed per payload type, the
// answer's feedback lines, the media protocol kinds and the cps parameter;
// the missing list kept from accepted sequence numbers and the generic NACK
// entries built from it; the counting of received NACKs.
#include <gtest/gtest.h>

#include <vector>

#include "rtp/feedback_state.hpp"
#include "rtp/rtcp_feedback_sdp.hpp"
#include "rtp/rtcp_writer.hpp"

namespace tavrin::rtp {
namespace {

using Kind = RtcpFeedback::Kind;

TEST(RtcpFeedbackSdp, ParsesValuesAndIgnoresWhatItDoesNotKnow) {
  struct Case {
    const char* value;
    std::optional<RtcpFeedback> want;
  };
  // Two kinds of failure are kept apart. A bad payload type (256, -1, x or nothing) rejects the
  // whole value, while a readable type followed by unknown text gives Kind::Other. An interval one
  // above the 32-bit maximum is not clamped but becomes Other, as do a doubled space and a
  // trailing extra number.
  const Case cases[] = {
      {"* nack", RtcpFeedback{std::nullopt, Kind::Nack, 0}},
      {"96 nack", RtcpFeedback{96, Kind::Nack, 0}},
      {"+96 trr-int 100", RtcpFeedback{96, Kind::TrrInt, 100}},
      {"* trr-int 4294967295", RtcpFeedback{std::nullopt, Kind::TrrInt, 4294967295u}},
      {"96 nack pli", RtcpFeedback{96, Kind::Other, 0}},
      {"* ccm fir", RtcpFeedback{std::nullopt, Kind::Other, 0}},
      {"* trr-int 4294967296", RtcpFeedback{std::nullopt, Kind::Other, 0}},
      {"* trr-int", RtcpFeedback{std::nullopt, Kind::Other, 0}},
      {"*  nack", RtcpFeedback{std::nullopt, Kind::Other, 0}},
      {"* trr-int 5 6", RtcpFeedback{std::nullopt, Kind::Other, 0}},
      {"256 nack", std::nullopt},
      {"-1 nack", std::nullopt},
      {"", std::nullopt},
      {"x nack", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_rtcp_fb(c.value), c.want);
  }
}

// A null value makes an attribute without a value, as a=rtcp-rsize needs. The format list is fixed
// at 0, 96 and 97, so the payload types used by the tests are ones the media line offers.
sdp::MediaDescription media(const char* proto, std::vector<std::pair<const char*, const char*>> attributes) {
  sdp::MediaDescription m("audio", 5004, proto, {"0", "96", "97"});
  for (const auto& [name, value] : attributes) {
    m.attributes.push_back(value ? sdp::SdpAttribute(name, value) : sdp::SdpAttribute::property(name));
  }
  return m;
}

TEST(RtcpFeedbackSdp, AgreesTrrIntPerPayloadTypeAndNack) {
  const sdp::MediaDescription m = media("RTP/AVPF", {{"rtcp-fb", "* trr-int 100"},
                                                     {"rtcp-fb", "* trr-int 999"},
                                                     {"rtcp-fb", "96 trr-int 300"},
                                                     {"rtcp-fb", "96 trr-int 1500"},
                                                     {"rtcp-fb", "97 nack"},
                                                     {"rtcp-fb", "96 nack pli"}});
  // A line for the payload type itself beats the wildcard, and the first of two equal lines wins:
  // 96 gets 300, not 100 or 1500. "nack pli" does not count as generic NACK, so the flag stays
  // false.
  EXPECT_EQ(negotiate_rtcp_feedback(m, 96), (FeedbackAgreement{util::Duration::from_millis(300), false}));
  // 97 has no interval of its own and falls back to the first wildcard, 100 ms, while its NACK
  // comes from its own line.
  EXPECT_EQ(negotiate_rtcp_feedback(m, 97), (FeedbackAgreement{util::Duration::from_millis(100), true}));
  EXPECT_EQ(negotiate_rtcp_feedback(media("RTP/AVPF", {}), 0), FeedbackAgreement{});
  EXPECT_FALSE(has_rtcp_rsize(m));
}

TEST(RtcpFeedbackSdp, AnswersOnlyFeedbackProfilesWithTheKeptTypes) {
  const std::vector<std::pair<const char*, const char*>> offered = {{"rtcp-fb", "* nack"},
                                                                    {"rtcp-fb", "97 trr-int 200"},
                                                                    {"rtcp-fb", "0 nack"},
                                                                    {"rtcp-fb", "96 nack pli"},
                                                                    {"rtcp-rsize", nullptr}};
  const uint8_t kept[] = {0};
  std::vector<sdp::SdpAttribute> answer = write_rtcp_feedback_answer(media("rtp/savpf", offered), kept, true);
  // Of the five offered attributes, the 97 line goes because 97 is not among the kept types, and
  // "96 nack pli" goes too. The wildcard needs no kept type to stay, and the lower-case profile
  // name still counts as a feedback profile.
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[0].value, "* nack");
  EXPECT_EQ(answer[1].value, "0 nack");
  EXPECT_EQ(answer[2].name, "rtcp-rsize");
  EXPECT_FALSE(answer[2].value.has_value());
  // With no kept types and reduced size not wanted, the wildcard NACK is the one line left.
  EXPECT_EQ(write_rtcp_feedback_answer(media("RTP/AVPF", offered), {}, false).size(), 1u);
  EXPECT_TRUE(write_rtcp_feedback_answer(media("UDP/TLS/RTP/SAVPF", offered), kept, true).empty());
  EXPECT_TRUE(write_rtcp_feedback_answer(media("RTP/AVP", offered), kept, true).empty());
  EXPECT_EQ(write_rtcp_fb({96, Kind::TrrInt, 5000})->value, "96 trr-int 5000");
  // Parsing to Kind::Other drops the original text, so there is nothing to write back and the
  // writer returns no value.
  EXPECT_FALSE(write_rtcp_fb({96, Kind::Other, 0}).has_value());
}

TEST(RtcpFeedbackSdp, ProtocolKindsAndTheCpsParameter) {
  EXPECT_EQ(media_protocol_kind("RTP/AVP"), MediaProtocol::RtpAvp);
  EXPECT_EQ(media_protocol_kind("rtp/Savp"), MediaProtocol::RtpSavp);
  EXPECT_EQ(media_protocol_kind("RTP/AVPF"), MediaProtocol::RtpAvpf);
  EXPECT_EQ(media_protocol_kind("RTP/SAVPF"), MediaProtocol::RtpSavpf);
  EXPECT_FALSE(media_protocol_kind("UDP/TLS/RTP/SAVPF").has_value());
  EXPECT_EQ(t140_cps("cps=20"), 20u);
  // The name is matched without regard to case, and spaces around name and value and a leading
  // plus are accepted.
  EXPECT_EQ(t140_cps(" CPS = +45 ; other=1"), 45u);
  // Zero is not a usable rate, so the search goes on to the next cps entry instead of stopping at
  // the first.
  EXPECT_EQ(t140_cps("cps=0;cps=7"), 7u);
  EXPECT_FALSE(t140_cps("cps=x;foo").has_value());
  EXPECT_FALSE(t140_cps("cps=4294967296").has_value());
}

// The next regular report lies at 5 s, so a loss seen at 1 s comes well before it and leaves room
// for an early report.
FeedbackState nack_state() {
  FeedbackTiming timing;
  timing.t_next = util::Duration::from_secs(5);
  timing.t_interval = util::Duration::from_secs(5);
  return FeedbackState({.generic_nack = true}, timing);
}

std::vector<uint16_t> missing_of(const FeedbackState& state) {
  return {state.missing().begin(), state.missing().end()};
}

TEST(FeedbackState, KeepsTheMissingListFromAcceptedNumbers) {
  FeedbackState state = nack_state();
  const util::Duration now = util::Duration::from_secs(1);
  // The first number only sets the starting point; nothing before it counts as missing.
  state.track_loss(10, now);
  EXPECT_TRUE(state.track_loss(14, now));
  EXPECT_EQ(missing_of(state), (std::vector<uint16_t>{11, 12, 13}));
  EXPECT_EQ(state.timing().early_at, now) << "an early report was asked for";
  // A late arrival fills its own hole, and the repeated 14 further down changes nothing.
  state.track_loss(12, now);
  EXPECT_EQ(missing_of(state), (std::vector<uint16_t>{11, 13}));
  state.track_loss(14, now);
  // The jump from 14 to 79 would leave 64 holes, 15 to 78. It is ignored as a whole rather than
  // cut to fit, whereas a jump of 64 is still taken, as the next part shows.
  EXPECT_FALSE(state.track_loss(14 + 65, now)) << "a jump of 65 adds nothing";
  EXPECT_EQ(missing_of(state), (std::vector<uint16_t>{11, 13}));

  // The list holds at most 64 numbers, across wraps.
  FeedbackState full = nack_state();
  full.track_loss(65500, now);
  full.track_loss(static_cast<uint16_t>(65500 + 64), now);  // 63 missing
  full.track_loss(static_cast<uint16_t>(65500 + 67), now);  // 2 more, room for 1
  EXPECT_EQ(full.missing().size(), 64u);
  // The numbers wrap to 28 and then 31, so 29 and 30 are newly missing. With 63 already held, 29
  // takes the last place and 30 is left out: when the list is full the older numbers stay.
  EXPECT_EQ(full.missing().back(), static_cast<uint16_t>(65500 + 65));

  // Without generic NACK nothing is kept.
  FeedbackTiming timing;
  FeedbackState off({.generic_nack = false}, timing);
  off.track_loss(1, now);
  off.track_loss(5, now);
  EXPECT_TRUE(off.missing().empty());
  EXPECT_FALSE(off.timing().early_at.has_value());
}

TEST(FeedbackState, BuildsNackEntriesWithBitmasks) {
  struct Case {
    std::vector<uint16_t> sequence;  // accepted, in order
    std::vector<NackEntry> want;
  };
  // Bit i of the mask stands for the first number plus i + 1, so an entry reaches 16 numbers past
  // its first. From 100 that ends at 116, which is why 117 opens a second entry. After 65534 and 2
  // the missing numbers are 65535, 0 and 1, giving mask 0x0003 across the wrap.
  const Case cases[] = {
      {{99, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 119},
       {{100, 0x0001}, {117, 0x0001}}},
      {{99, 117}, {{100, 0xffff}}},
      {{99, 118}, {{100, 0xffff}, {117, 0}}},
      {{65534, 2}, {{65535, 0x0003}}},
  };
  for (const Case& c : cases) {
    FeedbackState state = nack_state();
    for (uint16_t s : c.sequence) state.track_loss(s, {});
    const NackList list = state.build_nack();
    EXPECT_EQ(std::vector<NackEntry>(list.view().begin(), list.view().end()), c.want);
    // Building the NACK empties the list, so a second call without new losses would not ask for
    // the same numbers again.
    EXPECT_TRUE(state.missing().empty());
    uint64_t named = 0;
    // An entry names its first number and one more for each set bit: {100, 0xffff} and {117, 0}
    // make 17 + 1 = 18 packets.
    for (const NackEntry& e : c.want) named += 1 + static_cast<uint64_t>(__builtin_popcount(e.blp));
    EXPECT_EQ(list.packets(), named);
  }
}

// The 12 bytes are the RTCP header, the sender's SSRC and the media SSRC; each entry adds 4.
std::vector<uint8_t> nack_packet(uint32_t media_ssrc, std::vector<NackEntry> entries) {
  std::vector<uint8_t> bytes(12 + 4 * entries.size());
  write_generic_nack({0x99, media_ssrc, entries}, bytes);
  return bytes;
}

TEST(FeedbackCounting, CountsWellFormedNacksForThisStreamOnly) {
  FeedbackCounts counts;
  std::vector<uint8_t> datagram = nack_packet(7, {{1, 0x0003}, {40, 0}});
  const std::vector<uint8_t> foreign = nack_packet(8, {{1, 0}});
  datagram.insert(datagram.end(), foreign.begin(), foreign.end());
  // A PLI (206) and a NACK whose FCI is not whole entries.
  const std::vector<uint8_t> pli = {0x81, 206, 0, 2, 0, 0, 0, 0x99, 0, 0, 0, 7};
  // The PLI names media SSRC 7 as well, so its packet type is what must keep it out of the counts.
  datagram.insert(datagram.end(), pli.begin(), pli.end());
  std::vector<uint8_t> padded = nack_packet(7, {{9, 0}});
  padded[0] |= 0x20;
  padded.insert(padded.end(), {0, 0, 0, 0, 0, 0, 0, 12});
  // The length field counts 32-bit words less one: 3 becomes 5, so the packet is 24 bytes. Taking
  // off 12 leaves just the header and the two SSRCs, since the padding count swallows the entry
  // too.
  padded[3] += 2;  // two more words; a padding count of 12 leaves no FCI
  datagram.insert(datagram.end(), padded.begin(), padded.end());
  count_received_nacks(7, counts, datagram);
  EXPECT_EQ(counts.nacks_received, 1u);
  // {1, 0x0003} asks for 1, 2 and 3, and {40, 0} for 40.
  EXPECT_EQ(counts.packets_asked_for, 4u);
  // A broken length stops the walk.
  std::vector<uint8_t> truncated = nack_packet(7, {{1, 0}});
  // 50 claims 204 bytes where 16 are present. The counts carry over from the first datagram, so an
  // unchanged 1 means nothing was added.
  truncated[3] = 50;
  count_received_nacks(7, counts, truncated);
  EXPECT_EQ(counts.nacks_received, 1u);
}

}  // namespace
}  // namespace tavrin::rtp
