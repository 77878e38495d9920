// What a call's media session sends on its timers and its text stream, read
// by tshark: the RTCP reports (a receiver report before any audio left, a
// sender report with the VoIP metrics block once audio went both ways, rated
// for G.711 and unrated for G.722) and
// the BYE at the end; and its T.140 packets, plain and with RED. Each pcap
// dissects with no malformed packet and no error or warning item, and the
// fields read back are the session's; a BYE cut short is flagged.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/session/session_fixture.hpp"
#include "engine/session/session_test_access.hpp"
#include "support/pcap_file.hpp"
#include "support/peer_programs.hpp"
#include "support/peers.hpp"
#include "support/run_directory.hpp"

namespace tavrin::engine {
namespace {

using session_test::at_ms;

constexpr uint16_t kRtcpPort = 40330;
constexpr uint16_t kTextPort = 40332;
constexpr uint32_t kFarSsrc = 0xfa4e0001;
constexpr uint64_t kNtpBase = 0xE8A1B2C3'00000000ULL;  // the wall clock at the start of media

std::string hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

std::string hex_of(std::span<const uint8_t> bytes) {
  std::string out;
  char pair[3];
  for (uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    out += pair;
  }
  return out;
}

class MediaRtcpOracles : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_PROGRAM("tshark", "tshark");
    ASSERT_TRUE(dir_.made());
  }

  std::string write_pcap(const std::string& name, const std::vector<std::vector<uint8_t>>& datagrams, uint16_t port) {
    const std::string path = dir_.file(name);
    rtp::test::PcapFile pcap(path);
    for (const auto& d : datagrams) pcap.add_udp(d, port, port);
    pcap.close();
    return path;
  }

  static std::string tshark(const std::string& pcap, const std::string& decode, const std::string& args) {
    return ::tavrin::test::run_command("tshark -n -r '" + pcap + "' " + decode + " " + args + " 2>/dev/null").output;
  }

  static void expect_clean(const std::string& pcap, const std::string& decode) {
    const std::string expert = tshark(pcap, decode, "-q -z expert");
    EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
    EXPECT_EQ(expert.find("Errors"), std::string::npos) << expert;
    EXPECT_EQ(expert.find("Warns"), std::string::npos) << expert;
  }

  static std::vector<std::vector<std::string>> rows(const std::string& pcap, const std::string& decode,
                                                    const std::vector<std::string>& names) {
    std::string args = "-T fields -E separator=/t -E occurrence=a -E aggregator=,";
    for (const auto& name : names) args += " -e " + name;
    return ::tavrin::test::tab_rows(tshark(pcap, decode, args), names.size());
  }

  ::tavrin::test::RunDirectory dir_{"tavrin-session-rtcp"};
};

// The session's first report that falls due at or after `from_ms`, polled
// every 100 ms for at most 20 s; the time it came at in `at`.
std::vector<uint8_t> next_report(CallMediaSession& session, uint64_t from_ms, uint64_t& at) {
  for (at = from_ms; at <= from_ms + 20'000; at += 100) {
    if (auto report = session.poll_rtcp(at_ms(at))) {
      EXPECT_EQ(report->destination, ::tavrin::test::addr("192.0.2.20:5004"));
      return {report->payload.begin(), report->payload.end()};
    }
  }
  ADD_FAILURE() << "no report within 20 s of " << from_ms << " ms";
  return {};
}

TEST_F(MediaRtcpOracles, TsharkDissectsReportsMetricsAndBye) {
  struct Case {
    const char* name;
    media::CodecKind codec;
    bool rated;  // the codec has E-model parameters
  };
  const Case cases[] = {
      {"PCMU, rated as G.711 with concealment", media::CodecKind::Pcmu, true},
      {"G.722, its rating unavailable", media::CodecKind::G722, false},
  };
  const std::string decode = "-d udp.port==" + std::to_string(kRtcpPort) + ",rtcp";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t payload_type = session_test::payload_type_of(c.codec);
    rtp::RtpStreamConfig config = session_test::stream_config(payload_type, 8000);
    config.voip_metrics = true;
    auto session = session_test::make_session(CallMediaSetup{.codec = c.codec, .rtcp_rng = 99},
                                              rtp::RtpStream(config, 0.5));
    CallMediaSessionTestAccess::set_ntp_base(*session, kNtpBase, at_ms(0));
    std::vector<std::vector<uint8_t>> datagrams;

    // 1: nothing sent or received yet: a receiver report without blocks.
    uint64_t first_at = 0;
    datagrams.push_back(next_report(*session, 0, first_at));

    // 50 packets of 160 bytes each way, 20 ms apart; the far end's sequence
    // runs from 7000.
    rtp::RtpStreamConfig far_config = session_test::stream_config(payload_type, 8000);
    far_config.ssrc = kFarSsrc;
    far_config.first_sequence = 7000;
    rtp::RtpStream far(far_config, 0.5);
    const std::vector<uint8_t> payload(160, 0xd5);
    const std::vector<int16_t> frame(session->frame_samples(), 300);
    std::vector<uint8_t> buffer(1500);
    uint64_t now = first_at;
    for (int k = 0; k < 50; ++k) {
      now += 20;
      auto length = far.send_audio(payload, 160, buffer);
      ASSERT_TRUE(length);
      const auto outcome = session->rtp().receive_rtp(buffer, *length, ::tavrin::test::addr("192.0.2.20:5004"),
                                                      util::Duration::from_millis(now));
      // The first packet is held on probation until the second confirms the source.
      ASSERT_EQ(outcome.kind, k == 0 ? rtp::ReceiveOutcomeKind::Probation : rtp::ReceiveOutcomeKind::Accepted) << k;
      auto sent = session->capture(frame, at_ms(now));
      ASSERT_TRUE(sent && *sent);
      ASSERT_EQ((*sent)->payload.size(), 12u + 160);
    }
    // 2: a sender report about the far end's stream, with the VoIP metrics.
    uint64_t second_at = 0;
    datagrams.push_back(next_report(*session, now, second_at));
    // 3: the BYE at the end.
    auto bye = session->farewell(at_ms(second_at + 500));
    ASSERT_TRUE(bye);
    datagrams.emplace_back(bye->payload.begin(), bye->payload.end());

    const std::string pcap = write_pcap(c.rated ? "rated.pcap" : "unrated.pcap", datagrams, kRtcpPort);
    expect_clean(pcap, decode);
    const std::vector<std::string> names = {"rtcp.pt", "rtcp.senderssrc", "rtcp.rc", "rtcp.ssrc.identifier",
                                            "rtcp.ssrc.ext_high", "rtcp.ssrc.cum_nr", "rtcp.sender.packetcount",
                                            "rtcp.sender.octetcount", "rtcp.timestamp.ntp.msw", "rtcp.sdes.text",
                                            "rtcp.xr.bt", "rtcp.xr.voipmetrics.rfactor",
                                            "rtcp.xr.voipmetrics.moscq", "_ws.malformed"};
    const auto frames = rows(pcap, decode, names);
    ASSERT_EQ(frames.size(), 3u);
    const std::string ours = hex32(session_test::kSsrc);
    const std::string cname = "tavrin@192.0.2.10";
    const std::vector<std::string> expected_first = {"201,202", ours, "0", ours, "", "", "", "",
                                                     "", cname, "", "", "", ""};
    EXPECT_EQ(frames[0], expected_first);

    const auto& sr = frames[1];
    EXPECT_EQ(sr[0], "200,202,207");
    EXPECT_EQ(sr[1], ours + "," + ours);
    EXPECT_EQ(sr[2], "1");
    // The report block and the metrics block are about the far end's SSRC.
    EXPECT_EQ(sr[3], hex32(kFarSsrc) + "," + ours + "," + hex32(kFarSsrc));
    EXPECT_EQ(sr[4], "7049");
    EXPECT_EQ(sr[5], "0");
    EXPECT_EQ(sr[6], "50");
    EXPECT_EQ(sr[7], "8000");
    EXPECT_EQ(sr[8], std::to_string((kNtpBase >> 32) + second_at / 1000));
    EXPECT_EQ(sr[10], "7");
    if (c.rated) {
      // No loss: an E-model rating in the 90s and a MOS above 4.
      const int r_factor = std::stoi(sr[11]);
      EXPECT_GE(r_factor, 90);
      EXPECT_LE(r_factor, 94);
      EXPECT_GE(std::stod(sr[12]), 4.0);
    } else {
      EXPECT_EQ(sr[11], "127");
    }
    EXPECT_EQ(sr[13], "");

    const auto& last = frames[2];
    EXPECT_EQ(last[0], "201,202,203");
    EXPECT_EQ(last[3], ours + "," + ours);
    EXPECT_EQ(last[13], "");

    // The control: the BYE compound cut two bytes short, which tshark must flag.
    const std::vector<uint8_t>& whole_bye = datagrams.back();
    const std::vector<uint8_t> cut(whole_bye.begin(), whole_bye.end() - 2);
    const std::string damaged = write_pcap("cut.pcap", {cut}, kRtcpPort);
    const std::string expert = tshark(damaged, decode, "-q -z expert");
    EXPECT_TRUE(expert.find("Malformed") != std::string::npos || expert.find("Errors") != std::string::npos ||
                expert.find("Warns") != std::string::npos)
        << expert;
  }
}

TEST_F(MediaRtcpOracles, TsharkDissectsPlainAndRedText) {
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<uint32_t> ssrcs;
  for (const std::optional<uint8_t> red : {std::optional<uint8_t>(100), std::optional<uint8_t>()}) {
    auto session = session_test::make_session(
        CallMediaSetup{.codec = media::CodecKind::Pcmu, .rtcp_rng = red ? 5u : 6u},
        session_test::plain_stream(media::CodecKind::Pcmu));
    session->setup_text_stream(AgreedText{.remote_address = ::tavrin::test::addr("192.0.2.30:6000"),
                                          .send_red_pt = red, .recv_red_pt = red, .send_t140_pt = 98,
                                          .recv_t140_pt = 98},
                               at_ms(1000));
    ASSERT_TRUE(session->send_text("ok\r\n"));
    for (uint64_t t : {1000, 1300}) {
      auto packet = session->poll_text(at_ms(t));
      if (!packet) continue;
      datagrams.emplace_back(packet->payload.begin(), packet->payload.end());
      ssrcs.push_back(rtp::RtpHeader::parse(packet->payload)->ssrc);
    }
  }
  // RED: the text, then one packet of redundancy only; plain: the text alone.
  ASSERT_EQ(datagrams.size(), 3u);

  const std::string decode = "-d udp.port==" + std::to_string(kTextPort) + ",rtp -d rtp.pt==100,rtp_rfc2198";
  const std::string pcap = write_pcap("text.pcap", datagrams, kTextPort);
  expect_clean(pcap, decode);
  const auto frames = rows(pcap, decode, {"rtp.p_type", "rtp.ssrc", "rtp.follow", "rtp.block-length", "rtp.payload",
                                          "_ws.malformed"});
  ASSERT_EQ(frames.size(), 3u);
  const std::string text = hex_of(std::vector<uint8_t>{0xEF, 0xBB, 0xBF, 'o', 'k', 0xE2, 0x80, 0xA8});
  auto whole = [&](size_t i) { return hex_of(std::span(datagrams[i]).subspan(12)); };
  EXPECT_EQ(frames[0], (std::vector<std::string>{"100,98", hex32(ssrcs[0]), "0", "", whole(0) + "," + text, ""}));
  EXPECT_EQ(frames[1], (std::vector<std::string>{"100,98,98", hex32(ssrcs[1]), "1,0", "8",
                                                 whole(1) + "," + text + ",<MISSING>", ""}));
  EXPECT_EQ(frames[2], (std::vector<std::string>{"98", hex32(ssrcs[2]), "", "", text, ""}));

  // The control: the redundancy packet cut inside its 8-byte block, which
  // tshark must flag.
  const std::vector<uint8_t> cut(datagrams[1].begin(), datagrams[1].begin() + 12 + 5 + 4);
  const std::string damaged = write_pcap("cut-text.pcap", {cut}, kTextPort);
  const std::string expert = tshark(damaged, decode, "-q -z expert");
  EXPECT_TRUE(expert.find("Malformed") != std::string::npos || expert.find("Errors") != std::string::npos ||
              expert.find("Warns") != std::string::npos)
      << expert;
}

}  // namespace
}  // namespace tavrin::engine
