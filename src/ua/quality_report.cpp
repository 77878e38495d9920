// The voice-quality report body.
#include "ua/quality_report.hpp"

#include <cstdio>

#include "diag/text_scan.hpp"

namespace tavrin::ua {

namespace {

void append_number(uint64_t value, std::string& out) { out += std::to_string(value); }

// A fraction of 256 as a percentage with one decimal, truncated: 1 is 0.3,
// 255 is 99.6.
void append_percentage(uint8_t fraction, std::string& out) {
  uint32_t tenths = uint32_t{fraction} * 1000 / 256;
  append_number(tenths / 10, out);
  out += '.';
  out += static_cast<char>('0' + tenths % 10);
}

// A value in tenths: 42 is 4.2.
void append_tenths(uint8_t value, std::string& out) {
  append_number(value / 10, out);
  out += '.';
  out += static_cast<char>('0' + value % 10);
}

void append_address(const util::SocketAddress& address, uint32_t ssrc, std::string& out) {
  out += "IP=";
  out += address.ip.to_string();
  out += " PORT=";
  append_number(address.port, out);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", ssrc);
  out += " SSRC=0x";
  out += hex;
}

// Appends " NAME=value" (no space before the first one of a line).
class LineFields {
 public:
  explicit LineFields(std::string& out) : out_(out) {}
  std::string& next(std::string_view name) {
    if (!first_) out_ += ' ';
    first_ = false;
    out_ += name;
    out_ += '=';
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// Days since 1970-01-01 to the proleptic Gregorian date.
struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

CivilDate civil_from_days(int64_t days) {
  days += 719468;
  const int64_t era = days / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

void append_report_field(std::string_view name, std::string_view value, std::string& out) {
  out += name;
  out += ": ";
  diag::append_utf8_lossy(value, out);
  out += "\r\n";
}

std::string report_timestamp(int64_t unix_seconds) {
  const int64_t seconds = unix_seconds < 0 ? 0 : unix_seconds;
  const CivilDate date = civil_from_days(seconds / 86400);
  const int64_t in_day = seconds % 86400;
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(date.year),
                date.month, date.day, static_cast<long long>(in_day / 3600),
                static_cast<long long>(in_day / 60 % 60), static_cast<long long>(in_day % 60));
  return text;
}

void write_metrics(const QualityReport& report, const VoipMetrics& metrics, std::string& out) {
  out += "Timestamps:START=";
  out += report_timestamp(report.start_unix_seconds);
  out += " STOP=";
  out += report_timestamp(report.stop_unix_seconds);
  out += "\r\nSessionDesc:PT=";
  append_number(report.payload_type, out);
  out += " PD=";
  diag::append_utf8_lossy(report.payload_name, out);
  out += " SR=";
  append_number(report.sample_rate, out);
  out += "\r\nJitterBuffer:JBA=";
  append_number(metrics.jitter_buffer_adaptive, out);
  out += " JBR=";
  append_number(metrics.jitter_buffer_rate, out);
  out += " JBN=";
  append_number(metrics.jitter_buffer_nominal_ms, out);
  out += " JBM=";
  append_number(metrics.jitter_buffer_maximum_ms, out);
  out += " JBX=";
  append_number(metrics.jitter_buffer_absolute_maximum_ms, out);
  out += "\r\nPacketLoss:NLR=";
  append_percentage(metrics.loss_rate, out);
  out += " JDR=";
  append_percentage(metrics.discard_rate, out);
  out += "\r\nBurstGapLoss:BLD=";
  append_percentage(metrics.burst_density, out);
  out += " BD=";
  append_number(metrics.burst_duration_ms, out);
  out += " GLD=";
  append_percentage(metrics.gap_density, out);
  out += " GD=";
  append_number(metrics.gap_duration_ms, out);
  out += " GMIN=";
  append_number(metrics.gmin, out);
  out += "\r\nDelay:RTD=";
  append_number(metrics.round_trip_delay_ms, out);
  out += " ESD=";
  append_number(metrics.end_system_delay_ms, out);
  out += "\r\n";
  if (metrics.signal_level || metrics.noise_level || metrics.residual_echo_return_loss) {
    out += "Signal:";
    LineFields fields(out);
    if (metrics.signal_level) fields.next("SL") += std::to_string(*metrics.signal_level);
    if (metrics.noise_level) fields.next("NL") += std::to_string(*metrics.noise_level);
    if (metrics.residual_echo_return_loss) append_number(*metrics.residual_echo_return_loss, fields.next("RERL"));
    out += "\r\n";
  }
  if (metrics.r_factor || metrics.external_r_factor || metrics.mos_listening || metrics.mos_conversational) {
    out += "QualityEst:";
    LineFields fields(out);
    if (metrics.r_factor) append_number(*metrics.r_factor, fields.next("RCQ"));
    if (metrics.external_r_factor) append_number(*metrics.external_r_factor, fields.next("EXTRI"));
    if (metrics.mos_listening) append_tenths(*metrics.mos_listening, fields.next("MOSLQ"));
    if (metrics.mos_conversational) append_tenths(*metrics.mos_conversational, fields.next("MOSCQ"));
    out += "\r\n";
  }
}

std::string write_vq_report(const ReportIdentities& identities, bool incoming, const QualityReport& report) {
  std::string out;
  out.reserve(768);
  out += "VQSessionReport: CallTerm\r\n";
  append_report_field("CallID", identities.call_id, out);
  append_report_field("LocalID", incoming ? identities.callee : identities.caller, out);
  append_report_field("RemoteID", incoming ? identities.caller : identities.callee, out);
  append_report_field("OrigID", identities.caller, out);
  out += "LocalAddr: ";
  append_address(report.local_address, report.local_ssrc, out);
  out += "\r\nRemoteAddr: ";
  append_address(report.remote_address, report.remote_ssrc, out);
  out += "\r\nLocalMetrics:\r\n";
  write_metrics(report, report.local_metrics, out);
  if (report.remote_metrics) {
    out += "RemoteMetrics:\r\n";
    write_metrics(report, *report.remote_metrics, out);
  }
  return out;
}

}  // namespace tavrin::ua
