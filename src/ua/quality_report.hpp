// The body of an end-of-call voice-quality report (RFC 6035): a
// VQSessionReport of type CallTerm built from the call's identities, its
// times, codec and addresses, and the RTCP XR VoIP metrics (RFC 3611) this
// end measured and, when it sent them, the far end's. The writer never fails:
// every input gives a body. Values are written as they are, except that bytes
// that are not UTF-8 become U+FFFD.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/ip_address.hpp"

namespace tavrin::ua {

// One block of VoIP metrics as a report writes it. The optional fields are
// absent when the block carries no value for them; fractions are of 256.
struct VoipMetrics {
  std::optional<int8_t> signal_level;
  std::optional<int8_t> noise_level;
  std::optional<uint8_t> residual_echo_return_loss;
  std::optional<uint8_t> r_factor;
  std::optional<uint8_t> external_r_factor;
  // In tenths: 42 is 4.2.
  std::optional<uint8_t> mos_listening;
  std::optional<uint8_t> mos_conversational;
  uint16_t jitter_buffer_adaptive = 0;
  uint16_t jitter_buffer_rate = 0;
  uint16_t jitter_buffer_nominal_ms = 0;
  uint16_t jitter_buffer_maximum_ms = 0;
  uint16_t jitter_buffer_absolute_maximum_ms = 0;
  uint16_t burst_duration_ms = 0;
  uint16_t gap_duration_ms = 0;
  uint16_t round_trip_delay_ms = 0;
  uint16_t end_system_delay_ms = 0;
  uint8_t loss_rate = 0;
  uint8_t discard_rate = 0;
  uint8_t burst_density = 0;
  uint8_t gap_density = 0;
  uint8_t gmin = 0;
};

struct QualityReport {
  // Seconds since the Unix epoch; fractions are not reported.
  int64_t start_unix_seconds = 0;
  int64_t stop_unix_seconds = 0;
  uint8_t payload_type = 0;
  std::string payload_name;
  uint32_t sample_rate = 0;
  util::SocketAddress local_address;
  util::SocketAddress remote_address;
  uint32_t local_ssrc = 0;
  uint32_t remote_ssrc = 0;
  VoipMetrics local_metrics;
  std::optional<VoipMetrics> remote_metrics;
};

// The parties of the call as the report names them: the caller's identity
// first.
struct ReportIdentities {
  std::string_view call_id;
  std::string_view caller;
  std::string_view callee;
};

// The report body; `incoming` says this end is the called end (its LocalID
// is then the callee's identity).
std::string write_vq_report(const ReportIdentities& identities, bool incoming, const QualityReport& report);

// Appends the metrics lines of one block (Timestamps to QualityEst).
void write_metrics(const QualityReport& report, const VoipMetrics& metrics, std::string& out);

// Appends name, ": ", value (bad UTF-8 as U+FFFD) and CR LF.
void append_report_field(std::string_view name, std::string_view value, std::string& out);

// "YYYY-MM-DDThh:mm:ssZ" (the year at least four digits) of the Unix second;
// a time before the epoch is written as the epoch.
std::string report_timestamp(int64_t unix_seconds);

}  // namespace tavrin::ua
