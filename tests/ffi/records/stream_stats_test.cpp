// The stream statistics record: codec numbering, microsecond delays, the
// headroom score, the suffering flag, the VoIP metrics with their availability
// flags and the RTP/AVPF feedback counts.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "ffi/stream_stats.hpp"

namespace {

using tavrin::engine::StreamStatistics;
using tavrin::ffi::write_stream_stats;
using tavrin::media::CodecKind;
using tavrin::util::Duration;

tavrin_stream_stats_t written(const StreamStatistics& statistics) {
  tavrin_stream_stats_t out;
  std::memset(&out, 0xA5, sizeof out);
  write_stream_stats(out, statistics);
  return out;
}

TEST(StreamStats, CodecLeavesThroughTheInterfaceNumbering) {
  struct Case {
    CodecKind kind;
    uint32_t codec;
  };
  const Case cases[] = {{CodecKind::Pcmu, TAVRIN_CODEC_PCMU},          {CodecKind::Pcma, TAVRIN_CODEC_PCMA},
                        {CodecKind::G722, TAVRIN_CODEC_G722},          {CodecKind::G729, 5},
                        {CodecKind::Opus, 4},                          {CodecKind::L16_8000, TAVRIN_CODEC_L16_8000},
                        {CodecKind::L16_16000, TAVRIN_CODEC_L16_16000}};
  for (const Case& c : cases) {
    StreamStatistics statistics;
    statistics.codec = c.kind;
    EXPECT_EQ(written(statistics).codec, c.codec) << static_cast<int>(c.kind);
  }
}

TEST(StreamStats, CopiesCountersAndWritesDelaysInMicroseconds) {
  StreamStatistics statistics;
  statistics.packets_sent = 1000;
  statistics.octets_sent = 160000;
  statistics.quality.received = 990;
  statistics.quality.lost = 3;
  statistics.quality.discarded_late = 4;
  statistics.quality.discarded_overflow = 5;
  statistics.quality.duplicates = 6;
  statistics.quality.reordered = 7;
  statistics.quality.shrunk = 8;
  statistics.quality.stretched = 9;
  statistics.quality.underruns = 10;
  statistics.quality.delay = Duration::from_parts(0, 60'000'999);
  statistics.quality.target_delay = Duration::from_millis(40);
  statistics.quality.jitter = Duration::never();
  statistics.silent_for = Duration::from_parts(2, 19'999'999);
  tavrin_stream_stats_t out = written(statistics);
  EXPECT_EQ(out.size, 328u);
  EXPECT_EQ(out.packets_sent, 1000u);
  EXPECT_EQ(out.octets_sent, 160000u);
  EXPECT_EQ(out.packets_received, 990u);
  EXPECT_EQ(out.packets_lost, 3u);
  EXPECT_EQ(out.packets_late, 4u);
  EXPECT_EQ(out.packets_overflowed, 5u);
  EXPECT_EQ(out.packets_duplicated, 6u);
  EXPECT_EQ(out.packets_reordered, 7u);
  EXPECT_EQ(out.frames_shrunk, 8u);
  EXPECT_EQ(out.frames_stretched, 9u);
  EXPECT_EQ(out.frames_underrun, 10u);
  EXPECT_EQ(out.delay_us, 60000u);
  EXPECT_EQ(out.target_delay_us, 40000u);
  EXPECT_EQ(out.jitter_us, UINT64_MAX);
  EXPECT_EQ(out.silent_for_ms, 2019u);
  // No round trip, no VoIP metrics, no feedback: every byte of those is zero.
  EXPECT_EQ(out.has_round_trip, 0u);
  EXPECT_EQ(out.round_trip_us, 0u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&out);
  for (size_t i = offsetof(tavrin_stream_stats_t, has_voip_metrics);
       i < offsetof(tavrin_stream_stats_t, frames_underrun); ++i) {
    ASSERT_EQ(bytes[i], 0) << i;
  }
  for (size_t i = offsetof(tavrin_stream_stats_t, feedback); i < sizeof out; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST(StreamStats, HeadroomScoreTakesTheWorstTerm) {
  struct Case {
    const char* what;
    float loss_rate;
    uint64_t delay_ms;
    int64_t round_trip_ms;  // -1: none known
    float score;
  };
  const Case cases[] = {
      {"flawless", 0.0f, 0, -1, 100.0f},
      {"ten percent loss", 0.10f, 0, -1, 50.0f},
      {"a quarter second behind", 0.0f, 250, -1, 50.0f},
      {"a 400 ms round trip", 0.0f, 0, 400, 50.0f},
      {"the worst term wins", 0.05f, 100, 640, 20.0f},
      {"no round trip ignores it", 0.02f, 50, -1, 90.0f},
      {"loss past twenty percent", 0.5f, 0, 0, 0.0f},
      {"a round trip past 0.8 s", 0.0f, 0, 2000, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamStatistics statistics;
    statistics.quality.loss_rate = c.loss_rate;
    statistics.quality.delay = Duration::from_millis(c.delay_ms);
    if (c.round_trip_ms >= 0) statistics.round_trip = Duration::from_millis(static_cast<uint64_t>(c.round_trip_ms));
    tavrin_stream_stats_t out = written(statistics);
    EXPECT_NEAR(out.score, c.score, 1e-3);
    EXPECT_EQ(out.has_round_trip, c.round_trip_ms >= 0 ? 1u : 0u);
    EXPECT_EQ(out.round_trip_us, c.round_trip_ms >= 0 ? static_cast<uint64_t>(c.round_trip_ms) * 1000 : 0u);
    EXPECT_EQ(out.loss_rate, c.loss_rate);
  }
  StreamStatistics broken;
  broken.quality.loss_rate = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(written(broken).score, 100.0f);
}

TEST(StreamStats, SufferingStartsAtFivePercent) {
  const std::pair<float, uint32_t> cases[] = {{0.0f, 0}, {0.0499f, 0}, {0.05f, 1}, {0.3f, 1}};
  for (auto [loss_rate, suffering] : cases) {
    StreamStatistics statistics;
    statistics.quality.loss_rate = loss_rate;
    EXPECT_EQ(written(statistics).suffering, suffering) << loss_rate;
  }
}

TEST(StreamStats, VoipMetricsCarryTheBlockWithAvailabilityFlags) {
  tavrin::rtp::VoipMetricsBlock block;
  block.loss_rate = 12;
  block.discard_rate = 3;
  block.burst_density = 200;
  block.burst_duration_ms = 120;
  block.gap_density = 4;
  block.gap_duration_ms = 65535;
  block.gmin = 16;
  block.end_system_delay_ms = 35;
  block.jb_nominal_ms = 40;
  block.jb_maximum_ms = 80;
  block.jb_abs_max_ms = 200;
  block.r_factor = 127;
  block.mos_lq = 41;
  block.mos_cq = 127;
  StreamStatistics statistics;
  statistics.voip_metrics = block;
  tavrin_stream_stats_t out = written(statistics);
  EXPECT_EQ(out.has_voip_metrics, 1u);
  EXPECT_EQ(out.voip_loss_rate_256, 12u);
  EXPECT_EQ(out.voip_discard_rate_256, 3u);
  EXPECT_EQ(out.voip_burst_density_256, 200u);
  EXPECT_EQ(out.voip_burst_duration_us, 120000u);
  EXPECT_EQ(out.voip_gap_density_256, 4u);
  EXPECT_EQ(out.voip_gap_duration_us, 65535000u);
  EXPECT_EQ(out.voip_gmin, 16u);
  EXPECT_EQ(out.voip_end_system_delay_us, 35000u);
  EXPECT_EQ(out.voip_jitter_buffer_nominal_us, 40000u);
  EXPECT_EQ(out.voip_jitter_buffer_maximum_us, 80000u);
  EXPECT_EQ(out.voip_jitter_buffer_abs_max_us, 200000u);
  EXPECT_EQ(out.has_voip_r_factor, 0u);
  EXPECT_EQ(out.voip_r_factor, 127u);
  EXPECT_EQ(out.has_voip_mos_lq, 1u);
  EXPECT_EQ(out.voip_mos_lq_x10, 41u);
  EXPECT_EQ(out.has_voip_mos_cq, 0u);
  EXPECT_EQ(out.voip_mos_cq_x10, 127u);
}

TEST(StreamStats, FeedbackCountsOnlyWithAnAgreedReportInterval) {
  StreamStatistics statistics;
  statistics.feedback_counts = {1, 2, 3, 4, 5, 6, 7};
  tavrin_stream_stats_t plain = written(statistics);
  EXPECT_EQ(plain.feedback, 0u);
  EXPECT_EQ(plain.trr_interval_ms, 0u);
  EXPECT_EQ(plain.nacks_sent, 0u);
  EXPECT_EQ(plain.feedback_suppressed, 0u);

  statistics.feedback = tavrin::rtp::Negotiated{Duration::from_secs(5'000'000), true, false};
  tavrin_stream_stats_t avpf = written(statistics);
  EXPECT_EQ(avpf.feedback, 1u);
  EXPECT_EQ(avpf.trr_interval_ms, UINT32_MAX);
  EXPECT_EQ(avpf.nacks_sent, 1u);
  EXPECT_EQ(avpf.packets_nacked, 2u);
  EXPECT_EQ(avpf.nacks_received, 3u);
  EXPECT_EQ(avpf.packets_asked_for, 4u);
  EXPECT_EQ(avpf.early_packets, 5u);
  EXPECT_EQ(avpf.reduced_size_packets, 6u);
  EXPECT_EQ(avpf.feedback_suppressed, 7u);
  statistics.feedback->trr_interval = Duration::from_millis(1500);
  EXPECT_EQ(written(statistics).trr_interval_ms, 1500u);
}

}  // namespace
