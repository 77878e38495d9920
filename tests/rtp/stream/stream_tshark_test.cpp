// tshark as an independent dissector of what streams write: the RTCP
// compounds, early NACKs, reduced-size NACKs and BYE a stream builds from its
// own state dissect without malformed or warning items; telephone events
// dissect as RTPEvent with the right events, end bits and durations; and a
// run of 10,000 packets with 5 % random loss gives the same packet, loss and
// jitter figures in tshark's RTP stream analysis as in the stream's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "rtp/rtp_header.hpp"
#include "rtp/rtp_stream.hpp"
#include "rtp/telephone_event.hpp"
#include "stream_support.hpp"
#include "support/pcap_file.hpp"
#include "support/peer_programs.hpp"
#include "support/run_directory.hpp"

namespace tavrin::rtp {
namespace {

using test::ms;

// The source port written into every capture and the port the decode-as rule matches; the two must
// agree or tshark would not apply the chosen dissector.
constexpr uint16_t kPort = 40124;
// Base for capture times: the virtual seconds of each datagram are added to it.
constexpr uint32_t kEpochSeconds = 1700000000;
// Equal to the default remote in stream_config, so packets fed to a stream come from its
// configured far end.
const util::SocketAddress kPeer = test::addr("192.0.2.20:5004");

// Tests collect datagrams with their virtual times, write_pcap turns them into a capture, and
// tshark or fields reads that capture back for comparison with the stream's own state.
class StreamTshark : public testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test goes on without its directory.
  void SetUp() override {
    TAVRIN_REQUIRE_PROGRAM("tshark", "tshark");
    ASSERT_TRUE(dir_.made());
  }

  struct Captured {
    std::vector<uint8_t> bytes;
    util::Duration at;
  };

  std::string write_pcap(const std::vector<Captured>& datagrams) {
    const std::string path = dir_.file("capture.pcap");
    test::PcapFile pcap(path);
    for (const Captured& d : datagrams) {
      // The time is split into seconds and microseconds: a datagram at 30.02 s is stamped
      // 1700000030 s and 20000 us.
      pcap.add_udp_at(d.bytes, kPort, kPort + 2, kEpochSeconds + static_cast<uint32_t>(d.at.secs()),
                      d.at.subsec_nanos() / 1000);
    }
    // Closed before the path is handed out, so that tshark reads a finished file.
    pcap.close();
    return path;
  }

  // The -d rule names the dissector because a port number alone does not tell tshark that the
  // traffic is RTP or RTCP. Standard error is dropped to keep it out of the parsed text, and a
  // command that yields no value becomes an empty string.
  std::string tshark(const std::string& pcap, const std::string& decode_as, const std::string& args) {
    const auto out = tavrin::test::command_output("tshark -n -r '" + pcap + "' -d udp.port==" + std::to_string(kPort) + "," +
                                          decode_as + " " + args + " 2>/dev/null");
    return out.value_or("");
  }

  std::vector<std::vector<std::string>> fields(const std::string& pcap, const std::string& decode_as,
                                               const std::string& extra, const std::vector<std::string>& names) {
    // A compound repeats fields such as the packet type, so occurrence=a prints every value and
    // the aggregator joins them with commas: a sender report with SDES reads 200,202. Columns
    // follow the order of names.
    std::string args = extra + " -T fields -E separator=/t -E occurrence=a -E aggregator=,";
    for (const auto& name : names) args += " -e " + name;
    return tavrin::test::tab_rows(tshark(pcap, decode_as, args), names.size());
  }

  ::tavrin::test::RunDirectory dir_{"tavrin-stream"};
};

TEST_F(StreamTshark, CompoundsBuiltFromStreamStateDissectCleanly) {
  RtpStreamConfig config = test::stream_config(0xaaaa0001);
  config.voip_metrics = true;
  RtpStream stream(config, 0.4);
  // Generic NACK and reduced-size RTCP are switched on so that gaps in the received sequence lead
  // to feedback, some of it outside full compounds.
  stream.start_rtcp({.trr_interval = {}, .generic_nack = true, .reduced_size = true}, ms(0), 0.4);
  std::vector<Captured> sent;
  std::vector<uint8_t> buffer(1500);
  std::mt19937 rng(3);
  const std::vector<uint8_t> payload(160, 0xd5);
  for (uint64_t t = 0; t < 30000; t += 20) {
    const util::Duration now = ms(t);
    stream.set_last_capture(now, stream.next_timestamp());
    ASSERT_TRUE(stream.send_audio(payload, 160, buffer));
    // The far end's packets, about 3 % lost.
    const uint16_t sequence = static_cast<uint16_t>(t / 20);
    // The first three packets always arrive, so reception starts on an unbroken run before any
    // loss. The short circuit also means no random number is drawn for them.
    if (sequence < 3 || rng() % 100 >= 3) {
      RtpHeader header{.payload = payload, .timestamp = sequence * 160u, .ssrc = 0xfeed, .sequence = sequence};
      std::vector<uint8_t> bytes(header.encoded_len());
      header.write(bytes);
      stream.receive_rtp(bytes, bytes.size(), kPeer, now);
    }
    stream.playout_next(false);
    // The timer's random input is held at 0.4 here and in the build, so report times repeat from
    // run to run.
    if (stream.rtcp_due(now, 0.4).due) {
      auto built = stream.build_rtcp(buffer, now, 0.4, test::ntp_at(now), {.present = true, .bpl = 25.1});
      ASSERT_TRUE(built);
      // The octets are copied because the next send_audio overwrites the buffer.
      if (built->length > 0) sent.push_back({{buffer.begin(), buffer.begin() + built->length}, now});
    }
  }
  // The last tick was at 29980 ms, so a BYE at 30000 ms keeps the capture in time order.
  auto bye = stream.build_bye(buffer, ms(30000), 0.4, "call ended");
  ASSERT_TRUE(bye);
  sent.push_back({{buffer.begin(), buffer.begin() + *bye}, ms(30000)});
  ASSERT_GT(sent.size(), 5u);
  const std::string pcap = write_pcap(sent);

  // The expert summary groups its findings under severity headings, so the absence of the words
  // below means tshark raised nothing of that kind.
  const std::string expert = tshark(pcap, "rtcp", "-q -z expert");
  EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
  EXPECT_EQ(expert.find("Errors"), std::string::npos) << expert;
  EXPECT_EQ(expert.find("Warns"), std::string::npos) << expert;
  const auto rows = fields(pcap, "rtcp", "",
                           {"rtcp.pt", "rtcp.senderssrc", "rtcp.sdes.text", "rtcp.xr.bt", "rtcp.rtpfb.nack_pid",
                            "rtcp.ssrc.identifier", "rtcp.xr.voipmetrics.rfactor", "_ws.malformed"});
  // One row per datagram is what lets the loop match row i with datagram i.
  ASSERT_EQ(rows.size(), sent.size());
  size_t with_xr = 0, with_nack = 0, reduced = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "datagram " << i << ": " << rows[i][0]);
    EXPECT_TRUE(rows[i][7].empty());
    // A type column of exactly 205 is a transport feedback packet standing alone, the reduced-size
    // form. A compound lists several types, and must also carry the CNAME and the sender's SSRC.
    if (rows[i][0] == "205") {
      ++reduced;
    } else {
      EXPECT_NE(rows[i][2].find("tavrin@192.0.2.10"), std::string::npos);
      EXPECT_NE(rows[i][1].find("0xaaaa0001"), std::string::npos);
    }
    // Block type 7 is the VoIP metrics block of RTCP XR; where it appears, its R factor has to
    // have been dissected too.
    if (rows[i][3].find('7') != std::string::npos) {
      ++with_xr;
      EXPECT_FALSE(rows[i][6].empty());
    }
    if (!rows[i][4].empty()) ++with_nack;
  }
  // These counts keep the loop from passing vacuously: each kind of packet has to have occurred at
  // least once.
  EXPECT_GT(with_xr, 0u);
  EXPECT_GT(with_nack, 0u);
  EXPECT_GT(reduced, 0u);
  EXPECT_NE(rows.back()[0].find("203"), std::string::npos) << "the last datagram carries the BYE";
}

TEST_F(StreamTshark, TelephoneEventsDissectAsRtpEvents) {
  RtpStream stream(test::stream_config(0xaaaa0002), 0.5);
  std::vector<Captured> sent;
  std::vector<uint8_t> buffer(64);
  struct Press {
    uint8_t event;
    uint32_t total;
  };
  // At 160 units a step, 800 is five steps and 1600 ten. 70000 exceeds the 16-bit duration field
  // and so covers a press split into segments, while event 16 lies beyond the DTMF keys.
  const Press presses[] = {{1, 800}, {11, 1600}, {16, 70000}};
  std::vector<TelephoneEventPacket> planned;
  uint64_t t = 0;
  for (const Press& press : presses) {
    TelephoneEventPlan plan(press.event, 10, stream.next_timestamp(), press.total, 160);
    while (auto packet = plan.next()) {
      auto length = stream.send_telephone_event(*packet, 101, buffer);
      ASSERT_TRUE(length);
      planned.push_back(*packet);
      // Each packet, repeated ends included, is stamped 20 ms after the one before.
      sent.push_back({{buffer.begin(), buffer.begin() + *length}, ms(t += 20)});
    }
    // A gap of 800 units, 100 ms at 8 kHz, separates the presses, so each starts at a new
    // timestamp.
    stream.skip_timestamp(800);
  }
  const std::string pcap = write_pcap(sent);
  // 101 is a dynamic payload type with no fixed meaning, so tshark has to be told that it carries
  // telephone events. Every run needs the option again.
  const auto rows = fields(pcap, "rtp", "-o rtpevent.event_payload_type_value:101",
                           {"rtpevent.event_id", "rtpevent.end_of_event", "rtpevent.duration", "rtpevent.volume",
                            "rtp.marker", "rtp.timestamp", "_ws.malformed"});
  ASSERT_EQ(rows.size(), planned.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "packet " << i);
    EXPECT_EQ(rows[i][0], std::to_string(planned[i].event));
    EXPECT_EQ(rows[i][1], planned[i].end ? "1" : "0");
    EXPECT_EQ(rows[i][2], std::to_string(planned[i].duration));
    EXPECT_EQ(rows[i][3], "10");
    EXPECT_EQ(rows[i][4], planned[i].marker ? "1" : "0");
    // The RTP timestamp is the start of the event or segment, not the sending time, so it repeats
    // across packets.
    EXPECT_EQ(rows[i][5], std::to_string(planned[i].start_timestamp));
    EXPECT_TRUE(rows[i][6].empty());
  }
  const std::string expert = tshark(pcap, "rtp", "-o rtpevent.event_payload_type_value:101 -q -z expert");
  EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
}

TEST_F(StreamTshark, StreamAnalysisAgreesOnPacketsLossAndJitter) {
  // 10,000 packets of 20 ms, 5 % lost at random, arrivals jittered up to 8 ms.
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> unit(0, 1);
  RtpStream stream(test::stream_config(1), 0.5);
  std::vector<Captured> captured;
  std::vector<double> jitter_ms;
  const std::vector<uint8_t> payload(160, 0xd5);
  for (uint32_t i = 0; i < 10000; ++i) {
    // The first two packets always arrive, so only the very first goes uncounted by the stream.
    // After that a lost packet uses one random draw and a delivered one two.
    if (i >= 2 && unit(rng) < 0.05) continue;
    // The sequence passes 65535 at i = 5536 and restarts from 0, which gives the single cycle
    // checked below.
    const uint16_t sequence = static_cast<uint16_t>(60000 + i);  // wraps within the run
    RtpHeader header{.payload = payload, .timestamp = 1000 + 160 * i, .ssrc = 0xfeed, .sequence = sequence};
    std::vector<uint8_t> bytes(header.encoded_len());
    header.write(bytes);
    // The added delay stays below 8 ms against a spacing of 20 ms, so arrivals are uneven but
    // never out of order.
    const util::Duration at = util::Duration::from_micros(20000ull * i + static_cast<uint64_t>(unit(rng) * 8000));
    captured.push_back({bytes, at});
    ASSERT_NE(stream.receive_rtp(bytes, bytes.size(), kPeer, at).kind, ReceiveOutcomeKind::Malformed);
    // Eight timestamp units make a millisecond at 8 kHz, so a jitter of 16 becomes 2 ms. The first
    // packet has no predecessor to differ from and is left out.
    if (i >= 1) jitter_ms.push_back(stream.jitter() / 8.0);
  }
  const std::string pcap = write_pcap(captured);
  const std::string report = tshark(pcap, "rtp", "-q -z rtp,streams");
  std::string row;
  for (const std::string& line : tavrin::test::lines_of(report)) {
    if (line.find("0x0000FEED") != std::string::npos) row = line;
  }
  ASSERT_FALSE(row.empty()) << report;
  // ... SSRC, payload, packets, lost (percent), three deltas, three jitters, problems.
  std::stringstream cells(row.substr(row.find("0x0000FEED")));
  std::string ssrc, codec, lost_percent;
  uint64_t packets = 0;
  int64_t lost = 0;
  double min_delta, mean_delta, max_delta, min_jitter, mean_jitter, max_jitter;
  // The loss percentage is read as text because its punctuation would make a numeric extraction
  // fail.
  cells >> ssrc >> codec >> packets >> lost >> lost_percent >> min_delta >> mean_delta >> max_delta >> min_jitter >>
      mean_jitter >> max_jitter;
  ASSERT_FALSE(cells.fail()) << row;
  // The stream's first packet starts probation and is not counted; tshark counts it.
  EXPECT_EQ(packets, stream.received() + 1);
  EXPECT_EQ(lost, stream.cumulative_lost());
  // The stream counts from the second packet, so one is added to its expected total before it is
  // set against tshark's received plus lost.
  EXPECT_EQ(static_cast<int64_t>(stream.expected()) + 1, static_cast<int64_t>(packets) + lost);
  EXPECT_EQ(stream.cycles(), 1u);
  double mean = 0;
  for (double j : jitter_ms) mean += j;
  mean /= static_cast<double>(jitter_ms.size());
  // Integer jitter in timestamp units (1/8 ms) against tshark's floating figure.
  EXPECT_NEAR(*std::max_element(jitter_ms.begin(), jitter_ms.end()), max_jitter, 0.2);
  EXPECT_NEAR(mean, mean_jitter, 0.2);
  // The last value is one sample of a running estimate that wanders about its mean, so it gets a
  // wider tolerance than the averages.
  EXPECT_NEAR(jitter_ms.back(), mean_jitter, 1.0);
}

}  // namespace
}  // namespace tavrin::rtp
