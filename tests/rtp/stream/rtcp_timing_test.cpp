// RTCP timing and reception on one stream: the randomised interval's bounds
// and the deterministic interval's cases, timer reconsideration as members
// join, reverse reconsideration on a BYE, the RTCP source rule, report-block
// reading (LSR 0, foreign BYEs, repeated BYEs), and the RTP/AVPF regular
// slots with trr-int suppression and early NACKs.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "rtp/rtcp_packet.hpp"
#include "rtp/rtcp_writer.hpp"
#include "rtp/rtp_header.hpp"
#include "rtp/rtp_stream.hpp"
#include "stream_support.hpp"
#include "util/bytes.hpp"

namespace tavrin::rtp {
namespace {

using test::addr;
using test::ms;

constexpr double kE = 1.218281828459045;
const util::SocketAddress kPeer = addr("192.0.2.20:5004");

std::vector<uint8_t> rtp(uint16_t sequence, uint32_t ssrc = 0xfeed) {
  const std::vector<uint8_t> payload(160, 0xd5);
  RtpHeader header{.payload = payload, .timestamp = sequence * 160u, .ssrc = ssrc, .sequence = sequence};
  std::vector<uint8_t> bytes(header.encoded_len());
  header.write(bytes);
  return bytes;
}

void feed_rtp(RtpStream& stream, uint16_t from, uint16_t to, uint64_t at_ms = 0, uint32_t ssrc = 0xfeed) {
  for (uint32_t s = from; s <= to; ++s) {
    auto bytes = rtp(static_cast<uint16_t>(s), ssrc);
    stream.receive_rtp(bytes, bytes.size(), kPeer, ms(at_ms ? at_ms : 20 * s));
  }
}

// A compound from the far end: an RR (or SR) with optional blocks, its CNAME, an optional BYE.
std::vector<uint8_t> compound(uint32_t ssrc, std::span<const ReportBlock> blocks = {},
                              std::optional<SenderInfo> sender = std::nullopt,
                              std::optional<std::vector<uint32_t>> bye = std::nullopt,
                              std::optional<std::string_view> reason = std::nullopt) {
  const SdesItem cname{kSdesCname, "far@192.0.2.20"};
  const SdesChunk chunk{ssrc, {&cname, 1}};
  RtcpCompound c;
  c.sender = sender;
  c.reporter_ssrc = ssrc;
  c.report_blocks = blocks;
  c.sdes = {&chunk, 1};
  if (bye) c.bye = ByeReport{*bye, reason};
  std::vector<uint8_t> bytes(c.encoded_len());
  bytes.resize(*c.write(bytes));
  return bytes;
}

RtcpOutcome give(RtpStream& stream, std::vector<uint8_t> bytes, const util::SocketAddress& from = kPeer,
                 util::Duration now = {}, uint64_t ntp = 0) {
  return stream.receive_rtcp(bytes, bytes.size(), from, now, ntp);
}

TEST(RtcpInterval, FirstReportFallsInsideTheRandomisedBounds) {
  struct Case {
    double x;
    double seconds;
  };
  const Case cases[] = {{0.0, 2.5 * 0.5 / kE},  {0.5, 2.5 / kE},       {0.999999, 2.5 * 1.499999 / kE},
                        {-4.0, 2.5 * 0.5 / kE}, {7.0, 2.5 * 1.5 / kE}, {std::nan(""), 2.5 / kE},
                        {INFINITY, 2.5 / kE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    RtpStreamConfig config = test::stream_config(1);
    config.rtcp_bandwidth = 0;
    RtpStream stream(config, c.x);
    EXPECT_NEAR(stream.next_rtcp_time().as_secs_f64(), c.seconds, 1e-9);
    EXPECT_GE(stream.next_rtcp_time(), ms(1026));
    EXPECT_LE(stream.next_rtcp_time(), ms(3079));
  }
}

TEST(RtcpInterval, DeterministicIntervalSharesBandwidthBetweenSendersAndReceivers) {
  struct Case {
    uint32_t members, senders;
    bool we_sent;
    double bandwidth, avg;
    double td;
  };
  const Case cases[] = {
      {2, 1, true, 1000, 100, 5.0},       // senders > members / 4: n 2, share 1, raised to Tmin
      {2, 1, true, 10, 100, 20.0},        // the same above Tmin: 100 x 2 / 10
      {40, 2, true, 100, 100, 8.0},       // we send, few senders: n 2, share 0.25
      {40, 2, false, 100, 100, 50.6667},  // we receive: n 38, share 0.75
      {1, 0, false, 0, 100, 5.0},         // no bandwidth: Tmin
      {1, 0, false, -50, 100, 5.0},       // negative bandwidth is taken as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.members << " members, " << c.senders << " senders");
    RtcpInterval interval(c.bandwidth, 100, 0.5);
    interval.members = c.members;
    interval.senders = c.senders;
    interval.we_sent = c.we_sent;
    interval.avg_rtcp_size = c.avg;
    EXPECT_NEAR(interval.deterministic(kRtcpMinInterval), c.td, 1e-3);
    EXPECT_NEAR(interval.interval(kRtcpMinInterval, 0.5).as_secs_f64(), c.td / kE, 1e-3);
  }
}

TEST(RtcpTiming, DueCheckReconsidersAsMembersJoin) {
  RtpStreamConfig config = test::stream_config(1);
  config.rtcp_bandwidth = 10;  // octets per second: the interval grows with the members
  RtpStream stream(config, 0.5);
  const RtcpDue first = stream.rtcp_due(ms(0), 0.5);
  ASSERT_FALSE(first.due);
  EXPECT_EQ(stream.next_rtcp_time(), first.at);
  EXPECT_TRUE(stream.rtcp_due(first.at, 0.5).due);
  // The far end joins as a sender: the same check now answers later.
  feed_rtp(stream, 1, 3);
  const RtcpDue second = stream.rtcp_due(first.at, 0.5);
  EXPECT_FALSE(second.due);
  EXPECT_GT(second.at, first.at);
  EXPECT_EQ(stream.interval().pmembers, 2u);
  EXPECT_TRUE(stream.rtcp_due(second.at, 0.5).due);
}

TEST(RtcpTiming, FarEndByeHalvesTheWaitWithTwoMembers) {
  RtpStream stream(test::stream_config(1), 0.5);
  feed_rtp(stream, 1, 3);
  ASSERT_FALSE(stream.rtcp_due(ms(100), 0.5).due);
  const util::Duration now = ms(1000);
  const util::Duration tn = stream.next_rtcp_time();
  ASSERT_EQ(stream.interval().members, 2u);
  ASSERT_EQ(stream.interval().pmembers, 2u);
  // The reason is borrowed from the datagram, which stays alive here.
  std::vector<uint8_t> bye = compound(0xfeed, {}, std::nullopt, std::vector<uint32_t>{0xfeed}, "hanging up");
  const RtcpOutcome outcome = stream.receive_rtcp(bye, bye.size(), kPeer, now, 0);
  EXPECT_EQ(outcome.kind, RtcpOutcomeKind::Bye);
  EXPECT_EQ(outcome.bye_reason, "hanging up");
  EXPECT_EQ(stream.interval().members, 1u);
  EXPECT_EQ(stream.interval().senders, 0u);
  EXPECT_NEAR(stream.next_rtcp_time().as_secs_f64(), now.as_secs_f64() + tn.saturating_sub(now).as_secs_f64() / 2, 1e-9);
  // Repeated: the same outcome, no further change.
  const util::Duration halved = stream.next_rtcp_time();
  EXPECT_EQ(give(stream, compound(0xfeed, {}, std::nullopt, std::vector<uint32_t>{0xfeed}), kPeer, now).kind,
            RtcpOutcomeKind::Bye);
  EXPECT_EQ(stream.interval().members, 1u);
  EXPECT_EQ(stream.next_rtcp_time(), halved);
  // A BYE for neither the RTP nor the RTCP source is somebody else's.
  RtpStream other(test::stream_config(1), 0.5);
  feed_rtp(other, 1, 3);
  EXPECT_EQ(give(other, compound(0xfeed, {}, std::nullopt, std::vector<uint32_t>{0x999})).kind,
            RtcpOutcomeKind::Processed);
  EXPECT_FALSE(other.remote_said_bye());
}

TEST(RtcpReception, SourceRuleLearnsThePortOfTheFirstCompound) {
  RtpStream stream(test::stream_config(1), 0.5);
  feed_rtp(stream, 1, 3);
  EXPECT_EQ(give(stream, compound(0xfeed), addr("192.0.2.20:5005")).kind, RtcpOutcomeKind::Processed);
  EXPECT_EQ(stream.rtcp_source(), addr("192.0.2.20:5005"));
  EXPECT_EQ(give(stream, compound(0xfeed), addr("192.0.2.20:6000")).kind, RtcpOutcomeKind::WrongSource);
  EXPECT_EQ(give(stream, compound(0xfeed), addr("192.0.2.99:5005")).kind, RtcpOutcomeKind::WrongSource);
  EXPECT_EQ(give(stream, compound(0xfeed), addr("192.0.2.20:5005")).kind, RtcpOutcomeKind::Processed);
  // A readdress forgets it.
  stream.set_remote_address(addr("192.0.2.20:7000"));
  EXPECT_EQ(give(stream, compound(0xfeed), addr("192.0.2.20:6000")).kind, RtcpOutcomeKind::Processed);
  // Malformed compounds change nothing.
  std::vector<uint8_t> broken = compound(0xfeed);
  broken.pop_back();
  EXPECT_EQ(give(stream, broken, addr("192.0.2.20:6000")).kind, RtcpOutcomeKind::Malformed);
}

TEST(RtcpReception, RoundTripFromLsrAndDlsrAndNoneForLsrZero) {
  RtpStream stream(test::stream_config(0x1111), 0.5);
  feed_rtp(stream, 1, 3);
  // Our SR left at NTP 10.5 s (LSR = its middle bits); the far end held it
  // 1.25 s; its RR arrives at 12.0 s: a round trip of 0.25 s.
  const uint64_t sent = (uint64_t{10} << 32) | 0x80000000u;
  const uint64_t arrival = uint64_t{12} << 32;
  const ReportBlock block{.ssrc = 0x1111, .last_sr = static_cast<uint32_t>(sent >> 16),
                          .delay_since_last_sr = 0x00014000, .fraction_lost = 51};
  EXPECT_EQ(give(stream, compound(0xfeed, {&block, 1}), kPeer, {}, arrival).kind, RtcpOutcomeKind::Processed);
  ASSERT_TRUE(stream.round_trip());
  EXPECT_EQ(*stream.round_trip(), ms(250));
  EXPECT_EQ(stream.fraction_lost(), 51);
  EXPECT_EQ(stream.reports_received(), 1u);
  const ReportBlock other_stream{.ssrc = 0x2222, .last_sr = 1, .delay_since_last_sr = 1};
  give(stream, compound(0xfeed, {&other_stream, 1}), kPeer, {}, arrival);
  EXPECT_EQ(stream.reports_received(), 1u) << "a block about another source is not ours";
  const ReportBlock no_sr{.ssrc = 0x1111};
  give(stream, compound(0xfeed, {&no_sr, 1}), kPeer, {}, arrival);
  EXPECT_FALSE(stream.round_trip().has_value());
  EXPECT_EQ(stream.reports_received(), 2u);
  EXPECT_TRUE(stream.have_report());
}

TEST(RtcpReports, ReportBlockCountsLossPerIntervalAndEchoesTheLastSr) {
  RtpStream stream(test::stream_config(1), 0.5);
  feed_rtp(stream, 1, 11);  // 10 taken after probation
  // The far end's SR: its middle bits come back as LSR, the hold as DLSR.
  const uint64_t sr_ntp = 0x0000123456789abcull;
  give(stream, compound(0xfeed, {}, SenderInfo{.ntp_timestamp = sr_ntp}), kPeer, {}, uint64_t{100} << 32);
  std::vector<uint8_t> buffer(512);
  const uint64_t now_ntp = (uint64_t{101} << 32) | 0x40000000u;  // 1.25 s later
  auto built = stream.build_rtcp(buffer, ms(3000), 0.5, now_ntp, {});
  ASSERT_TRUE(built);
  auto first = RtcpPacket::parse(std::span(buffer).first(32));
  ASSERT_TRUE(first);
  const auto& rr = std::get<ReceiverReport>(first->body);
  ASSERT_EQ(rr.report_blocks.size(), 24u);
  const uint8_t* b = rr.report_blocks.data();
  EXPECT_EQ(util::load_be32(b), 0xfeedu);
  EXPECT_EQ(b[4], 0);
  EXPECT_EQ(util::load_be32(b + 8), 11u);
  EXPECT_EQ(util::load_be32(b + 16), 0x12345678u);
  EXPECT_EQ(util::load_be32(b + 20), 0x00014000u);
  // Ten more expected, eight received: 2 x 256 / 10 = 51.
  feed_rtp(stream, 12, 16);
  feed_rtp(stream, 19, 21);
  built = stream.build_rtcp(buffer, ms(9000), 0.5, now_ntp, {});
  ASSERT_TRUE(built);
  first = RtcpPacket::parse(std::span(buffer).first(32));
  b = std::get<ReceiverReport>(first->body).report_blocks.data();
  EXPECT_EQ(b[4], 51);
  EXPECT_EQ(util::load_be32(b + 4) & 0xffffff, 2u);  // cumulative
  // A stream that knows no far end reports no block.
  RtpStream alone(test::stream_config(2), 0.5);
  built = alone.build_rtcp(buffer, ms(3000), 0.5, now_ntp, {});
  ASSERT_TRUE(built);
  EXPECT_EQ(buffer[0] & 0x1f, 0);
  // A buffer too small changes nothing.
  EXPECT_EQ(stream.build_rtcp(std::span(buffer).first(20), ms(12000), 0.5, now_ntp, {}).error().kind,
            RtcpErrorKind::BufferTooSmall);
}

class Avpf : public testing::Test {
 protected:
  void SetUp() override {
    stream_.start_rtcp({.trr_interval = util::Duration::from_secs(5), .generic_nack = true, .reduced_size = true},
                       ms(0), 0.5);
    feed_rtp(stream_, 1, 5);
  }
  // Runs the due check and, when due, builds: the length sent.
  size_t poll(util::Duration now) {
    if (!stream_.rtcp_due(now, 0.5).due) return 0;
    auto built = stream_.build_rtcp(buffer_, now, 0.5, test::ntp_at(now), {.present = true, .bpl = 25.1});
    EXPECT_TRUE(built);
    return built ? built->length : 0;
  }
  RtpStream stream_{test::stream_config(1), 0.5};
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(512);
};

TEST_F(Avpf, TrrIntSuppressesRegularSlotsUnlessPacketsAreMissing) {
  const FeedbackState& feedback = *stream_.feedback();
  // Initial slot: T with Tmin 1 s -> the first regular report goes out.
  util::Duration t = feedback.timing().t_next;
  EXPECT_GT(poll(t), 0u);
  // The next regular slots come with Tmin 0 (tiny here) and fall within
  // trr-int of the last report: suppressed.
  const uint64_t suppressed_before = feedback.counts().suppressed;
  for (int i = 0; i < 3; ++i) {
    t = feedback.timing().t_next;
    EXPECT_EQ(poll(t), 0u);
  }
  EXPECT_EQ(feedback.counts().suppressed, suppressed_before + 3);
  // Missing packets waiting: the early packet is due at once (point to point).
  feed_rtp(stream_, 9, 9, t.as_millis() + 1);
  ASSERT_EQ(feedback.missing().size(), 3u);
  const util::Duration now = ms(t.as_millis() + 1);
  ASSERT_TRUE(feedback.timing().early_at.has_value());
  EXPECT_EQ(*feedback.timing().early_at, now);
  // A compound went out before, reduced size is agreed: a lone NACK.
  const size_t len = poll(now);
  ASSERT_EQ(len, 16u);
  EXPECT_EQ(buffer_[0], 0x81);
  EXPECT_EQ(buffer_[1], 205);
  EXPECT_EQ(util::load_be16(buffer_.data() + 12), 6);  // PID 6, BLP for 7 and 8
  EXPECT_EQ(util::load_be16(buffer_.data() + 14), 0x0003);
  EXPECT_EQ(feedback.counts().early_packets, 1u);
  EXPECT_EQ(feedback.counts().reduced_size_packets, 1u);
  EXPECT_EQ(feedback.counts().nacks_sent, 1u);
  EXPECT_EQ(feedback.counts().packets_nacked, 3u);
  EXPECT_TRUE(feedback.missing().empty());
}

TEST_F(Avpf, EarlyNackMovesTheNextRegularSlotToTwoIntervals) {
  const FeedbackTiming before = stream_.feedback()->timing();
  feed_rtp(stream_, 8, 8, 200);  // 6 and 7 missing
  const FeedbackTiming& timing = stream_.feedback()->timing();
  ASSERT_TRUE(timing.early_at.has_value());
  EXPECT_EQ(*timing.early_at, ms(200));
  EXPECT_EQ(timing.t_next, before.t_last.saturating_add(before.t_interval.saturating_mul(2)));
  EXPECT_EQ(timing.t_last, before.t_next);
  EXPECT_FALSE(timing.allow_early);
  // No compound was sent yet: the NACK rides in a full compound without XR.
  const size_t len = poll(ms(200));
  ASSERT_GT(len, 16u);
  auto first = RtcpPacket::parse(std::span(buffer_).first(4 * (size_t{buffer_[3]} + 1)));
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<ReceiverReport>(first->body));
  EXPECT_EQ(buffer_[len - 16], 0x81);
  EXPECT_EQ(buffer_[len - 15], 205);
  EXPECT_TRUE(stream_.feedback()->compound_sent());
  // A NACK of ours received back is counted; one for another stream is not.
  const NackEntry entry{100, 0x8001};
  std::vector<uint8_t> nack(16);
  write_generic_nack({0xfeed, 1, {&entry, 1}}, nack);
  EXPECT_EQ(give(stream_, nack).kind, RtcpOutcomeKind::FeedbackOnly);
  write_generic_nack({0xfeed, 2, {&entry, 1}}, nack);
  EXPECT_EQ(give(stream_, nack).kind, RtcpOutcomeKind::FeedbackOnly);
  EXPECT_EQ(stream_.feedback()->counts().nacks_received, 1u);
  EXPECT_EQ(stream_.feedback()->counts().packets_asked_for, 3u);
}

}  // namespace
}  // namespace tavrin::rtp
