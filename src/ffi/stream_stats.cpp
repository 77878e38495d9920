// The stream statistics record.
#include "ffi/stream_stats.hpp"

#include <cstring>

#include "ffi/codec_numbers.hpp"

namespace tavrin::ffi {

namespace {

// RFC 3611 writes 127 into the R factor and MOS bytes it cannot compute.
constexpr uint8_t kUnavailable = rtp::kMetricUnavailable;

uint64_t milliseconds_as_micros(uint16_t ms) { return uint64_t{ms} * 1000; }

uint32_t clamp_u32(uint64_t value) { return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value); }

}  // namespace

void write_stream_stats(tavrin_stream_stats_t& out, const engine::StreamStatistics& statistics) {
  std::memset(&out, 0, sizeof out);
  out.size = sizeof out;
  const rtp::Quality& quality = statistics.quality;
  out.codec = to_tavrin_codec(statistics.codec);
  if (statistics.round_trip) {
    out.has_round_trip = 1;
    out.round_trip_us = statistics.round_trip->as_micros();
  }
  out.packets_sent = statistics.packets_sent;
  out.octets_sent = statistics.octets_sent;
  out.packets_received = quality.received;
  out.packets_lost = quality.lost;
  out.packets_late = quality.discarded_late;
  out.packets_overflowed = quality.discarded_overflow;
  out.packets_duplicated = quality.duplicates;
  out.packets_reordered = quality.reordered;
  out.frames_shrunk = quality.shrunk;
  out.frames_stretched = quality.stretched;
  out.delay_us = quality.delay.as_micros();
  out.target_delay_us = quality.target_delay.as_micros();
  out.jitter_us = quality.jitter.as_micros();
  out.loss_rate = quality.loss_rate;
  out.score = engine::headroom_score(statistics);
  out.suffering = quality.loss_rate >= 0.05f ? 1 : 0;
  out.silent_for_ms = statistics.silent_for.as_millis();
  if (statistics.voip_metrics) {
    const rtp::VoipMetricsBlock& block = *statistics.voip_metrics;
    out.has_voip_metrics = 1;
    out.voip_loss_rate_256 = block.loss_rate;
    out.voip_discard_rate_256 = block.discard_rate;
    out.voip_burst_density_256 = block.burst_density;
    out.voip_burst_duration_us = milliseconds_as_micros(block.burst_duration_ms);
    out.voip_gap_density_256 = block.gap_density;
    out.voip_gap_duration_us = milliseconds_as_micros(block.gap_duration_ms);
    out.voip_gmin = block.gmin;
    out.voip_end_system_delay_us = milliseconds_as_micros(block.end_system_delay_ms);
    out.voip_jitter_buffer_nominal_us = milliseconds_as_micros(block.jb_nominal_ms);
    out.voip_jitter_buffer_maximum_us = milliseconds_as_micros(block.jb_maximum_ms);
    out.voip_jitter_buffer_abs_max_us = milliseconds_as_micros(block.jb_abs_max_ms);
    out.has_voip_r_factor = block.r_factor != kUnavailable ? 1 : 0;
    out.voip_r_factor = block.r_factor;
    out.has_voip_mos_lq = block.mos_lq != kUnavailable ? 1 : 0;
    out.voip_mos_lq_x10 = block.mos_lq;
    out.has_voip_mos_cq = block.mos_cq != kUnavailable ? 1 : 0;
    out.voip_mos_cq_x10 = block.mos_cq;
  }
  out.frames_underrun = quality.underruns;
  // Without RTP/AVPF no report interval was agreed and the feedback counts read 0.
  if (statistics.feedback) {
    const rtp::FeedbackCounts& counts = statistics.feedback_counts;
    out.feedback = 1;
    out.trr_interval_ms = clamp_u32(statistics.feedback->trr_interval.as_millis());
    out.nacks_sent = counts.nacks_sent;
    out.packets_nacked = counts.packets_nacked;
    out.nacks_received = counts.nacks_received;
    out.packets_asked_for = counts.packets_asked_for;
    out.early_packets = counts.early_packets;
    out.reduced_size_packets = counts.reduced_size_packets;
    out.feedback_suppressed = counts.suppressed;
  }
}

}  // namespace tavrin::ffi
