// The end-of-call voice-quality report body.
#include <gtest/gtest.h>

#include <string>

#include "ua/quality_report.hpp"

namespace tavrin::ua {
namespace {

// A report for the tests to vary. The loss rate and gap density are fractions of 256: 13 is
// written as 5.0 percent and 6 as 2.3. The listening MOS is in tenths, so 42 is written as 4.2.
// The burst values stay at their defaults, and there are no remote metrics until a test sets them.
QualityReport example_report() {
  QualityReport report;
  report.start_unix_seconds = 1097432623;  // 2004-10-10T18:23:43Z
  report.stop_unix_seconds = 1097434836;   // 2004-10-10T19:00:36Z
  report.payload_type = 18;
  report.payload_name = "G729";
  report.sample_rate = 8000;
  report.local_address = *util::SocketAddress::parse("10.10.1.100:5000");
  report.remote_address = *util::SocketAddress::parse("[2001:db8::96]:5002");
  report.local_ssrc = 0x1a5f3b7c;
  report.remote_ssrc = 26;
  VoipMetrics& local = report.local_metrics;
  local.jitter_buffer_adaptive = 3;
  local.jitter_buffer_rate = 2;
  local.jitter_buffer_nominal_ms = 40;
  local.jitter_buffer_maximum_ms = 80;
  local.jitter_buffer_absolute_maximum_ms = 120;
  local.loss_rate = 13;
  local.discard_rate = 0;
  local.gap_density = 6;
  local.gap_duration_ms = 500;
  local.gmin = 16;
  local.round_trip_delay_ms = 200;
  local.end_system_delay_ms = 140;
  local.r_factor = 85;
  local.mos_listening = 42;
  return report;
}

// Optional values that are not set leave no trace: the local block has no Signal line, and each
// QualityEst line names just its own set values. The other lines are always written, with zeros
// for the bare remote metrics. The remote block repeats the timestamps and session of the report.
// The IPv6 address loses its brackets, and SSRC 26 becomes 0x1a without leading zeros.
TEST(QualityReport, WritesTheCallTermReportLineByLine) {
  QualityReport report = example_report();
  VoipMetrics remote;
  remote.signal_level = -21;
  remote.residual_echo_return_loss = 55;
  remote.external_r_factor = 90;
  remote.mos_conversational = 43;
  report.remote_metrics = remote;
  // The call id, then the caller, then the callee; the flag given to write_vq_report says which of
  // the two is local.
  ReportIdentities ids{"6dg37f1890463", "Alice <sip:alice@atlanta.example.org>", "Bill <sip:bill@biloxi.example.org>"};

  EXPECT_EQ(write_vq_report(ids, false, report),
            "VQSessionReport: CallTerm\r\n"
            "CallID: 6dg37f1890463\r\n"
            "LocalID: Alice <sip:alice@atlanta.example.org>\r\n"
            "RemoteID: Bill <sip:bill@biloxi.example.org>\r\n"
            "OrigID: Alice <sip:alice@atlanta.example.org>\r\n"
            "LocalAddr: IP=10.10.1.100 PORT=5000 SSRC=0x1a5f3b7c\r\n"
            "RemoteAddr: IP=2001:db8::96 PORT=5002 SSRC=0x1a\r\n"
            "LocalMetrics:\r\n"
            "Timestamps:START=2004-10-10T18:23:43Z STOP=2004-10-10T19:00:36Z\r\n"
            "SessionDesc:PT=18 PD=G729 SR=8000\r\n"
            "JitterBuffer:JBA=3 JBR=2 JBN=40 JBM=80 JBX=120\r\n"
            "PacketLoss:NLR=5.0 JDR=0.0\r\n"
            "BurstGapLoss:BLD=0.0 BD=0 GLD=2.3 GD=500 GMIN=16\r\n"
            "Delay:RTD=200 ESD=140\r\n"
            "QualityEst:RCQ=85 MOSLQ=4.2\r\n"
            "RemoteMetrics:\r\n"
            "Timestamps:START=2004-10-10T18:23:43Z STOP=2004-10-10T19:00:36Z\r\n"
            "SessionDesc:PT=18 PD=G729 SR=8000\r\n"
            "JitterBuffer:JBA=0 JBR=0 JBN=0 JBM=0 JBX=0\r\n"
            "PacketLoss:NLR=0.0 JDR=0.0\r\n"
            "BurstGapLoss:BLD=0.0 BD=0 GLD=0.0 GD=0 GMIN=0\r\n"
            "Delay:RTD=0 ESD=0\r\n"
            "Signal:SL=-21 RERL=55\r\n"
            "QualityEst:EXTRI=90 MOSCQ=4.3\r\n");
}

TEST(QualityReport, AnIncomingCallNamesTheCalleeAsLocalAndTheCallerAsOriginAndRemote) {
  QualityReport report = example_report();
  // Both estimates have to go for the whole QualityEst line to disappear.
  report.local_metrics.r_factor.reset();
  report.local_metrics.mos_listening.reset();
  ReportIdentities ids{"c1", "<sip:caller@a.example>", "<sip:callee@b.example>"};
  std::string body = write_vq_report(ids, true, report);
  EXPECT_NE(body.find("LocalID: <sip:callee@b.example>\r\nRemoteID: <sip:caller@a.example>\r\n"
                      "OrigID: <sip:caller@a.example>\r\n"),
            std::string::npos)
      << body;
  // No remote block, no quality estimate: the body ends with the Delay line.
  EXPECT_EQ(body.find("RemoteMetrics"), std::string::npos);
  EXPECT_EQ(body.find("QualityEst"), std::string::npos);
  EXPECT_TRUE(body.ends_with("Delay:RTD=200 ESD=140\r\n")) << body;
}

// The tenths are fraction * 1000 / 256, cut and not rounded: 2 gives 7.8, so 7, written 0.7, and
// 255 gives 996.09, written 99.6. Full loss therefore never reads as 100.
TEST(QualityReport, PercentagesAreTruncatedTenthsOfTheFractionOf256) {
  struct Case {
    uint8_t fraction;
    const char* text;
  };
  for (Case c : {Case{0, "0.0"}, Case{1, "0.3"}, Case{2, "0.7"}, Case{128, "50.0"}, Case{255, "99.6"}}) {
    QualityReport report;
    report.local_metrics.loss_rate = c.fraction;
    std::string body;
    write_metrics(report, report.local_metrics, body);
    // The space after the number is part of the search, so extra digits would not pass.
    EXPECT_NE(body.find(std::string("PacketLoss:NLR=") + c.text + " "), std::string::npos)
        << int(c.fraction) << "\n" << body;
  }
}

// Times before the epoch are written as the epoch, down to the smallest 64-bit value. The leap-day
// rule is tested on both sides: 2000 has a 29 February, while 4107542399 is the last second of 28
// February 2100, a year without one. Years past 9999 take five digits.
TEST(QualityReport, TimestampsAreUtcCalendarTimesAndTheEpochBeforeIt) {
  struct Case {
    int64_t seconds;
    const char* text;
  };
  for (Case c : {Case{0, "1970-01-01T00:00:00Z"}, Case{-1, "1970-01-01T00:00:00Z"},
                 Case{INT64_MIN, "1970-01-01T00:00:00Z"}, Case{951782400, "2000-02-29T00:00:00Z"},
                 Case{4107542399, "2100-02-28T23:59:59Z"}, Case{253402300800, "10000-01-01T00:00:00Z"}}) {
    EXPECT_EQ(report_timestamp(c.seconds), c.text) << c.seconds;
  }
}

// 0xff never occurs in UTF-8, and 0xc3 opens a two-byte sequence that the end of the id cuts off.
// Each becomes U+FFFD, the bytes ef bf bd, and the line end after the id stays intact.
TEST(QualityReport, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  QualityReport report;
  report.payload_name = "opus\xff";
  ReportIdentities ids{"id\xc3", "a", "b"};
  std::string body = write_vq_report(ids, false, report);
  EXPECT_NE(body.find("CallID: id\xef\xbf\xbd\r\n"), std::string::npos);
  EXPECT_NE(body.find("PD=opus\xef\xbf\xbd SR=0"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::ua
