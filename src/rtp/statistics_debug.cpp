// Debug texts of the statistics records.
#include "rtp/statistics_debug.hpp"

#include <array>
#include <string_view>

#include "util/debug_writer.hpp"

namespace tavrin::rtp {

using util::DebugRecord;

void debug_append(std::string& out, const Quality& value) {
  DebugRecord(out, "Quality")
      .field("received", value.received)
      .field("lost", value.lost)
      .field("discarded_late", value.discarded_late)
      .field("discarded_overflow", value.discarded_overflow)
      .field("duplicates", value.duplicates)
      .field("reordered", value.reordered)
      .field("shrunk", value.shrunk)
      .field("stretched", value.stretched)
      .field("underruns", value.underruns)
      .field("silenced", value.silenced)
      .field("delay", value.delay)
      .field("target_delay", value.target_delay)
      .field("jitter", value.jitter)
      .field("loss_rate", value.loss_rate)
      .finish();
}

void debug_append(std::string& out, const FeedbackCounts& value) {
  DebugRecord(out, "FeedbackCounts")
      .field("nacks_sent", value.nacks_sent)
      .field("packets_nacked", value.packets_nacked)
      .field("nacks_received", value.nacks_received)
      .field("packets_asked_for", value.packets_asked_for)
      .field("early_packets", value.early_packets)
      .field("reduced_size_packets", value.reduced_size_packets)
      .field("suppressed", value.suppressed)
      .finish();
}

void debug_append(std::string& out, const Negotiated& value) {
  DebugRecord(out, "Negotiated")
      .field("generic_nack", value.generic_nack)
      .field("trr_interval", value.trr_interval)
      .field("reduced_size", value.reduced_size)
      .finish();
}

namespace {

// The two-bit fields by name.
struct Named {
  std::string_view name;
};
void debug_append(std::string& out, const Named& value) { out += value.name; }

Named plc_kind(uint8_t plc) {
  static constexpr std::array<std::string_view, 4> kNames = {"Unspecified", "Disabled", "Enhanced", "Standard"};
  return {kNames[plc & 3u]};
}

Named jitter_buffer_kind(uint8_t jba) {
  static constexpr std::array<std::string_view, 4> kNames = {"Unknown", "Reserved", "NonAdaptive", "Adaptive"};
  return {kNames[jba & 3u]};
}

}  // namespace

void debug_append(std::string& out, const RxConfig& value) {
  DebugRecord(out, "RxConfig")
      .field("plc", plc_kind(value.plc))
      .field("jba", jitter_buffer_kind(value.jba))
      .field("jb_rate", value.jb_rate)
      .finish();
}

void debug_append(std::string& out, const VoipMetricsBlock& value) {
  DebugRecord(out, "VoipMetricsBlock")
      .field("ssrc", value.ssrc)
      .field("loss_rate", value.loss_rate)
      .field("discard_rate", value.discard_rate)
      .field("burst_density", value.burst_density)
      .field("gap_density", value.gap_density)
      .field("burst_duration_ms", value.burst_duration_ms)
      .field("gap_duration_ms", value.gap_duration_ms)
      .field("round_trip_delay_ms", value.round_trip_delay_ms)
      .field("end_system_delay_ms", value.end_system_delay_ms)
      .field("signal_level_dbm0", value.signal_level_dbm0)
      .field("noise_level_dbm0", value.noise_level_dbm0)
      .field("rerl_db", value.rerl_db)
      .field("gmin", value.gmin)
      .field("r_factor", value.r_factor)
      .field("ext_r_factor", value.ext_r_factor)
      .field("mos_lq", value.mos_lq)
      .field("mos_cq", value.mos_cq)
      .field("rx_config", value.rx_config)
      .field("jb_nominal_ms", value.jb_nominal_ms)
      .field("jb_maximum_ms", value.jb_maximum_ms)
      .field("jb_abs_max_ms", value.jb_abs_max_ms)
      .finish();
}

}  // namespace tavrin::rtp
