// The session's reports and RTCP restart: the encryption entry of a plain,
// an SDES-keyed and a DTLS-SRTP stream still waiting for keys; the
// statistics of a stream that received five packets (R factor and MOS only
// for G.711, silent_for from the last arrival); the feedback counters, read
// only where feedback was agreed; and the restart's random factor and its
// place in the order of the session's draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "receive_fixture.hpp"
#include "rtp/rtp_stream.hpp"
#include "rtp/voip_metrics_block.hpp"
#include "session_fixture.hpp"

namespace tavrin::engine {
namespace {

using session_test::at_ms;
using session_test::far_end;
using session_test::kFarSsrc;
using session_test::kSsrc;
using session_test::make_session;
using session_test::plain_stream;
using session_test::put32;
using session_test::receiver_report;
using session_test::rtp_packet;

// Sends `count` packets of `codec` from the far end, one per 20 ms from
// `first_ms`, with sequence numbers from 1 except those in `skipped`.
void receive_packets(CallMediaSession& session, media::CodecKind codec, uint64_t first_ms, uint16_t count,
                     std::vector<uint16_t> skipped = {}) {
  const std::vector<uint8_t> payload(160, 0xff);
  const uint32_t step = session_test::clock_of(codec) / 50;
  for (uint16_t sequence = 1; sequence <= count; ++sequence) {
    if (std::find(skipped.begin(), skipped.end(), sequence) != skipped.end()) continue;
    const auto packet = rtp_packet(sequence, sequence * step, session_test::payload_type_of(codec), payload);
    const uint64_t at = first_ms + uint64_t{sequence - 1u} * 20;
    const MediaInput input = session.receive_datagram(packet, far_end(), at_ms(at));
    EXPECT_TRUE(input == MediaInput::Accepted || input == MediaInput::Probation) << "sequence " << sequence;
  }
}

TEST(SessionReports, EncryptionEntryFollowsTheStreamsKeying) {
  srtp::SrtpParams sha1_32 = session_test::srtp_params();
  sha1_32.suite = sdp::CryptoSuite::AesCm128HmacSha1_32;
  const auto config = session_test::stream_config(0, 8000);
  struct Case {
    const char* name;
    rtp::RtpStream stream;
    StreamEncryption expected;
  };
  Case cases[] = {
      {"plain RTP", plain_stream(media::CodecKind::Pcmu), {"audio", 255, 2, false, false, false}},
      {"SDES keys installed",
       rtp::RtpStream::with_srtp_session(
           config, 0.5,
           srtp::SrtpSession(sha1_32, session_test::srtp_master(), sha1_32, session_test::srtp_master())),
       {"audio", 1, 0, true, false, false}},
      {"DTLS-SRTP before its handshake", rtp::RtpStream::with_srtp_keys(config, 0.5, session_test::srtp_params()),
       {"audio", 255, 1, false, false, true}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = make_session(CallMediaSetup{.codec = media::CodecKind::Pcmu}, std::move(c.stream));
    ASSERT_TRUE(session);
    const std::vector<StreamEncryption> report = session->encryption_report();
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].media, c.expected.media);
    EXPECT_EQ(report[0].suite, c.expected.suite);
    EXPECT_EQ(report[0].key_exchange, c.expected.key_exchange);
    EXPECT_EQ(report[0].encrypted, c.expected.encrypted);
    EXPECT_EQ(report[0].authenticated, c.expected.authenticated);
    EXPECT_EQ(report[0].awaiting_keys, c.expected.awaiting_keys);
  }
}

TEST(SessionReports, StatisticsRateOnlyG711AndCountSilenceFromTheLastArrival) {
  struct Case {
    const char* name;
    media::CodecKind codec;
    bool rated;  // R factor and MOS computed (else RFC 3611's 127)
  };
  const Case cases[] = {
      {"PCMU", media::CodecKind::Pcmu, true},
      {"PCMA", media::CodecKind::Pcma, true},
      {"G.722", media::CodecKind::G722, false},
      {"Opus", media::CodecKind::Opus, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = make_session(CallMediaSetup{.codec = c.codec}, plain_stream(c.codec));
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->stream_statistics(at_ms(0)).voip_metrics) << "nothing received, nothing to report";
    receive_packets(*session, c.codec, 1000, 5);  // the last at 1080 ms

    const StreamStatistics statistics = session->stream_statistics(at_ms(1330));
    EXPECT_EQ(statistics.codec, c.codec);
    EXPECT_EQ(statistics.quality.received, 4u) << "the first packet is held in probation";
    EXPECT_EQ(statistics.silent_for, util::Duration::from_millis(250));
    EXPECT_EQ(session->stream_statistics(at_ms(1000)).silent_for, util::Duration{}) << "now before the last arrival";
    ASSERT_TRUE(statistics.voip_metrics);
    const rtp::VoipMetricsBlock& block = *statistics.voip_metrics;
    EXPECT_EQ(block.ssrc, kFarSsrc);
    if (c.rated) {
      // A lossless G.711 stream rates near the E-model's 93.2 ceiling.
      EXPECT_GE(block.r_factor, 85);
      EXPECT_LE(block.r_factor, 94);
      EXPECT_GE(block.mos_lq, 40);
      EXPECT_LE(block.mos_lq, 45);
      EXPECT_NE(block.mos_cq, 127);
    } else {
      EXPECT_EQ(block.r_factor, 127);
      EXPECT_EQ(block.mos_lq, 127);
      EXPECT_EQ(block.mos_cq, 127);
    }
  }
}

// The far end's RR and SDES, then a generic NACK asking our stream for
// packet 10 and, by its bitmask 0b101, 11 and 13.
std::vector<uint8_t> report_with_nack() {
  std::vector<uint8_t> out = receiver_report(0);
  out.insert(out.end(), {0x81, 205, 0, 3});
  put32(out, kFarSsrc);
  put32(out, kSsrc);
  out.insert(out.end(), {0, 10, 0, 0b101});
  return out;
}

TEST(SessionReports, FeedbackCountsAreReadOnlyWhereFeedbackWasAgreed) {
  const rtp::Negotiated nack{.trr_interval = util::Duration{}, .generic_nack = true, .reduced_size = false};
  struct Case {
    const char* name;
    std::optional<rtp::Negotiated> feedback;
  };
  const Case cases[] = {{"generic NACK agreed", nack}, {"no feedback agreed", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = make_session(CallMediaSetup{.codec = media::CodecKind::Pcmu, .started_at = at_ms(1000)},
                                plain_stream(media::CodecKind::Pcmu));
    ASSERT_TRUE(session);
    session->restart_rtcp(RtcpToRtpAddress{}, c.feedback, at_ms(1000));
    // Packets 4 and 5 never arrive; the far end asks for three of ours.
    receive_packets(*session, media::CodecKind::Pcmu, 1000, 8, {4, 5});
    EXPECT_EQ(session->receive_datagram(report_with_nack(), far_end(), at_ms(1200)), MediaInput::RtcpRead);
    // Reports until the NACK for 4 and 5 has gone out (one early, or the next regular).
    size_t reports = 0;
    for (uint64_t ms = 1200; ms <= 12'000; ms += 20) reports += session->poll_rtcp(at_ms(ms)) ? 1 : 0;
    EXPECT_GE(reports, 1u);

    const StreamStatistics statistics = session->stream_statistics(at_ms(12'000));
    const rtp::FeedbackCounts& counts = statistics.feedback_counts;
    if (!c.feedback) {
      EXPECT_FALSE(statistics.feedback);
      for (uint64_t count : {counts.nacks_sent, counts.packets_nacked, counts.nacks_received,
                             counts.packets_asked_for, counts.early_packets, counts.reduced_size_packets,
                             counts.suppressed}) {
        EXPECT_EQ(count, 0u);
      }
      continue;
    }
    ASSERT_TRUE(statistics.feedback);
    EXPECT_TRUE(statistics.feedback->generic_nack);
    EXPECT_FALSE(statistics.feedback->reduced_size);
    EXPECT_EQ(counts.nacks_received, 1u);
    EXPECT_EQ(counts.packets_asked_for, 3u);
    EXPECT_EQ(counts.nacks_sent, 1u);
    EXPECT_EQ(counts.packets_nacked, 2u);
    EXPECT_EQ(counts.reduced_size_packets, 0u);
  }
}

using session_test::kSplitMix;

TEST(SessionReports, RestartFactorFlipsTheLowBitByTheTopBit) {
  // (z >> 32) xor (z >> 63), over 2^32, for the first three outputs.
  const double expected[] = {1503580183 / 4294967296.0, 745795716 / 4294967296.0, 2285812964 / 4294967296.0};
  uint64_t state = 1234567;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rtcp_start_factor(state), expected[i]);
  }
  // The flip matters for the third: its plain upper half differs.
  static_assert(2285812964ULL != (kSplitMix[2] >> 32));
}

// The text stream draws its SSRC from the same generator right after the
// restarts, so its SSRC shows how many values they took.
uint32_t next_text_ssrc(CallMediaSession& session, util::Instant now) {
  const AgreedText agreed{.remote_address = ::tavrin::test::addr("192.0.2.20:6000"), .send_t140_pt = 98,
                          .recv_t140_pt = 98};
  session.setup_text_stream(agreed, now);
  EXPECT_TRUE(session.send_text("a"));
  auto packet = session.poll_text(now);
  EXPECT_TRUE(packet);
  return packet ? rtp::RtpHeader::parse(packet->payload)->ssrc : 0;
}

TEST(SessionReports, RestartSchedulesTheFirstReportAfterOneDrawnFactor) {
  const rtp::Negotiated feedback{.trr_interval = util::Duration{}, .generic_nack = true, .reduced_size = true};
  const auto own_rtcp = ::tavrin::test::addr("192.0.2.20:5005");
  struct Case {
    const char* name;
    size_t restarts;
  };
  const Case cases[] = {{"no restart", 0}, {"one restart", 1}, {"two restarts in a row", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = make_session(
        CallMediaSetup{.codec = media::CodecKind::Pcmu, .started_at = at_ms(500), .rtcp_rng = 1234567},
        plain_stream(media::CodecKind::Pcmu));
    ASSERT_TRUE(session);
    for (size_t i = 0; i < c.restarts; ++i) session->restart_rtcp(own_rtcp, feedback, at_ms(4500));
    if (c.restarts > 0) {
      // The same stream started by hand at 4 s into the session with the
      // first factor: the restart's schedule is the same.
      rtp::RtpStream reference = plain_stream(media::CodecKind::Pcmu);
      reference.start_rtcp(feedback, util::Duration::from_secs(4), 1503580183 / 4294967296.0);
      EXPECT_EQ(session->rtp().next_rtcp_time(), reference.next_rtcp_time());
      const util::Instant due = at_ms(500).saturating_add(reference.next_rtcp_time());
      EXPECT_EQ(session->poll_timeout(), due);
      EXPECT_GT(due, at_ms(4500));
      // The first report goes to the RTCP address the restart named.
      auto report = session->poll_rtcp(due);
      ASSERT_TRUE(report);
      EXPECT_EQ(report->destination, own_rtcp);
    }
    // Each restart took one value, the report its two.
    const size_t reports_draws = c.restarts > 0 ? 2 : 0;
    EXPECT_EQ(next_text_ssrc(*session, at_ms(20'000)),
              static_cast<uint32_t>(kSplitMix[c.restarts + reports_draws] >> 32));
  }
}

}  // namespace
}  // namespace tavrin::engine
