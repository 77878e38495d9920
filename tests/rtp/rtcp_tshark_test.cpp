// RTCP compounds and NACKs written by this library, framed as UDP/IPv4 in a
// pcap file and dissected by tshark: no malformed packet and no error or
// warning expert item, and every field read back equal to what was written.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/peer_programs.hpp"
#include "support/pcap_file.hpp"
#include "rtp/rtcp_packet.hpp"
#include "rtp/rtcp_validate.hpp"
#include "rtp/rtcp_writer.hpp"
#include "support/run_directory.hpp"

namespace tavrin::rtp {
namespace {

constexpr uint16_t kRtcpPort = 40123;

std::string hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

class TsharkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_PROGRAM("tshark", "tshark");
    ASSERT_TRUE(dir_.made());
  }

  std::string write_pcap(const std::vector<std::vector<uint8_t>>& datagrams) {
    const std::string path = dir_.file("rtcp.pcap");
    test::PcapFile pcap(path);
    for (const auto& d : datagrams) pcap.add_udp(d, kRtcpPort, kRtcpPort);
    pcap.close();
    return path;
  }

  std::string tshark(const std::string& pcap, const std::string& args) {
    return ::tavrin::test::run_command("tshark -n -r '" + pcap + "' -d udp.port==" + std::to_string(kRtcpPort) + ",rtcp " + args +
                             " 2>/dev/null")
        .output;
  }

  // One map of field to comma-joined values per frame.
  std::vector<std::map<std::string, std::string>> fields(const std::string& pcap,
                                                         const std::vector<std::string>& names) {
    std::string args = "-T fields -E separator=/t -E occurrence=a -E aggregator=,";
    for (const auto& name : names) args += " -e " + name;
    std::vector<std::map<std::string, std::string>> frames;
    std::istringstream lines(tshark(pcap, args));
    std::string line;
    while (std::getline(lines, line)) {
      std::map<std::string, std::string> frame;
      size_t start = 0;
      for (const auto& name : names) {
        const size_t tab = line.find('\t', start);
        frame[name] = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
        start = tab == std::string::npos ? line.size() : tab + 1;
      }
      frames.push_back(frame);
    }
    return frames;
  }

  ::tavrin::test::RunDirectory dir_{"tavrin-rtcp"};
};

TEST_F(TsharkTest, CompoundsAndNacksDissectCleanlyAndReadBackEqual) {
  // 1: SR with two report blocks, SDES with two chunks, XR VoIP metrics, BYE with a reason.
  const ReportBlock blocks[] = {
      {.ssrc = 0xaaaa0001, .cumulative_lost = -9000000, .extended_highest_sequence = 0x00020010, .jitter = 123,
       .last_sr = 0x89abcdef, .delay_since_last_sr = 0x00018000, .fraction_lost = 25},
      {.ssrc = 0xaaaa0002, .cumulative_lost = 4242, .extended_highest_sequence = 77, .jitter = 0, .last_sr = 0,
       .delay_since_last_sr = 0, .fraction_lost = 0},
  };
  const SdesItem items[] = {{kSdesCname, "tavrin@192.0.2.7"}, {2, "Alice"}};
  const SdesItem tool[] = {{kSdesCname, "peer@198.51.100.1"}};
  const SdesChunk chunks[] = {{0x11111111, items}, {0x22222222, tool}};
  const VoipMetricsBlock metrics{.ssrc = 0xaaaa0001,
                                 .burst_duration_ms = 120,
                                 .gap_duration_ms = 4000,
                                 .round_trip_delay_ms = 80,
                                 .end_system_delay_ms = 60,
                                 .jb_nominal_ms = 40,
                                 .jb_maximum_ms = 60,
                                 .jb_abs_max_ms = 500,
                                 .loss_rate = 12,
                                 .discard_rate = 3,
                                 .burst_density = 200,
                                 .gap_density = 5,
                                 .signal_level_dbm0 = 127,
                                 .noise_level_dbm0 = 127,
                                 .rerl_db = 127,
                                 .gmin = 16,
                                 .r_factor = 88,
                                 .ext_r_factor = 127,
                                 .mos_lq = 41,
                                 .mos_cq = 40,
                                 .rx_config = RxConfig{.plc = 0, .jba = 3, .jb_rate = 0}};
  const uint32_t leaving[] = {0x11111111};
  const RtcpCompound first{.sender = SenderInfo{.ntp_timestamp = 0xe8a1b2c3'40000000, .rtp_timestamp = 160000,
                                                .packet_count = 1000, .octet_count = 160000},
                           .reporter_ssrc = 0x11111111,
                           .report_blocks = blocks,
                           .sdes = chunks,
                           .xr = XrReport{.sender_ssrc = 0x11111111, .block = metrics},
                           .bye = ByeReport{.ssrcs = leaving, .reason = "call ended"}};
  // 2: RR without blocks, SDES, an XR without a block, a BYE without a reason.
  const SdesChunk cname_only[] = {{0x33333333, tool}};
  const uint32_t two_leaving[] = {0x33333333, 0x44444444};
  const RtcpCompound second{.reporter_ssrc = 0x33333333,
                            .sdes = cname_only,
                            .xr = XrReport{.sender_ssrc = 0x33333333},
                            .bye = ByeReport{.ssrcs = two_leaving}};
  // 3: a reduced-size generic NACK.
  const NackEntry entries[] = {{100, 0x0001}, {117, 0x8001}};
  const GenericNack nack{.sender_ssrc = 0x55555555, .media_ssrc = 0x66666666, .entries = entries};

  std::vector<std::vector<uint8_t>> datagrams;
  for (const RtcpCompound* c : {&first, &second}) {
    std::vector<uint8_t> out(c->encoded_len());
    ASSERT_EQ(c->write(out), out.size());
    ASSERT_TRUE(rtcp_validate_compound(out));
    datagrams.push_back(out);
  }
  std::vector<uint8_t> nack_bytes(12 + 4 * 2);
  ASSERT_EQ(write_generic_nack(nack, nack_bytes), nack_bytes.size());
  datagrams.push_back(nack_bytes);
  // 4: an RR compound followed by the same NACK.
  std::vector<uint8_t> with_nack(second.encoded_len());
  const RtcpCompound plain{.reporter_ssrc = 0x33333333, .sdes = cname_only};
  with_nack.resize(plain.encoded_len());
  ASSERT_TRUE(plain.write(with_nack));
  with_nack.insert(with_nack.end(), nack_bytes.begin(), nack_bytes.end());
  ASSERT_EQ(rtcp_validate_reduced_size(with_nack, true), false);
  datagrams.push_back(with_nack);

  const std::string pcap = write_pcap(datagrams);

  // No malformed packet, no error or warning expert item.
  const std::string expert = tshark(pcap, "-q -z expert");
  EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
  EXPECT_EQ(expert.find("Errors"), std::string::npos) << expert;
  EXPECT_EQ(expert.find("Warns"), std::string::npos) << expert;
  const auto malformed = fields(pcap, {"frame.number", "_ws.malformed", "_ws.expert.severity"});
  ASSERT_EQ(malformed.size(), datagrams.size());

  const std::vector<std::string> names = {
      "rtcp.pt", "rtcp.rc", "rtcp.length", "rtcp.senderssrc", "rtcp.timestamp.ntp.msw", "rtcp.timestamp.ntp.lsw",
      "rtcp.timestamp.rtp", "rtcp.sender.packetcount", "rtcp.sender.octetcount", "rtcp.ssrc.identifier",
      "rtcp.ssrc.fraction", "rtcp.ssrc.cum_nr", "rtcp.ssrc.ext_high", "rtcp.ssrc.jitter", "rtcp.ssrc.lsr",
      "rtcp.ssrc.dlsr", "rtcp.sdes.type", "rtcp.sdes.text", "rtcp.xr.bt", "rtcp.xr.bl",
      "rtcp.ssrc.discarded", "rtcp.xr.voipmetrics.burstdensity", "rtcp.xr.voipmetrics.gapdensity",
      "rtcp.xr.voipmetrics.burstduration", "rtcp.xr.voipmetrics.gapduration", "rtcp.xr.voipmetrics.rtdelay",
      "rtcp.xr.voipmetrics.esdelay", "rtcp.xr.voipmetrics.signallevel", "rtcp.xr.voipmetrics.noiselevel",
      "rtcp.xr.voipmetrics.rerl", "rtcp.xr.voipmetrics.gmin", "rtcp.xr.voipmetrics.rfactor",
      "rtcp.xr.voipmetrics.extrfactor", "rtcp.xr.voipmetrics.moslq", "rtcp.xr.voipmetrics.moscq",
      "rtcp.xr.voipmetrics.plc", "rtcp.xr.voipmetrics.jba", "rtcp.xr.voipmetrics.jbrate",
      "rtcp.xr.voipmetrics.jbnominal", "rtcp.xr.voipmetrics.jbmax", "rtcp.xr.voipmetrics.jbabsmax",
      "rtcp.rtpfb.fmt", "rtcp.mediassrc", "rtcp.rtpfb.nack_pid", "rtcp.rtpfb.nack_blp", "rtcp.sc"};
  const auto frames = fields(pcap, names);
  ASSERT_EQ(frames.size(), datagrams.size());
  auto dec = [](uint64_t v) { return std::to_string(v); };
  auto tenths = [](uint8_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%g", v / 10.0);
    return std::string(text);
  };
  auto nack_pids = [&] {
    std::string out;
    for (const NackEntry& e : entries) {
      out += (out.empty() ? "" : ",") + dec(e.pid);
      for (unsigned bit = 0; bit < 16; ++bit) {
        if (e.blp >> bit & 1) out += "," + dec(static_cast<uint16_t>(e.pid + bit + 1));
      }
    }
    return out;
  };
  const auto& m = metrics;
  const std::string cname_chunk_text = std::string(tool[0].text);
  struct Expect {
    size_t frame;
    const char* field;
    std::string value;
  };
  const Expect expects[] = {
      {0, "rtcp.pt", "200,202,207,203"},
      {0, "rtcp.length", "18,14,10,4"},
      {0, "rtcp.rc", "2"},
      {0, "rtcp.sc", "2,1"},
      {0, "rtcp.senderssrc", hex32(0x11111111) + "," + hex32(0x11111111)},
      {0, "rtcp.timestamp.ntp.msw", dec(first.sender->ntp_timestamp >> 32)},
      {0, "rtcp.timestamp.ntp.lsw", dec(first.sender->ntp_timestamp & 0xffffffff)},
      {0, "rtcp.timestamp.rtp", dec(first.sender->rtp_timestamp)},
      {0, "rtcp.sender.packetcount", dec(first.sender->packet_count)},
      {0, "rtcp.sender.octetcount", dec(first.sender->octet_count)},
      {0, "rtcp.ssrc.identifier", hex32(blocks[0].ssrc) + "," + hex32(blocks[1].ssrc) + "," + hex32(chunks[0].ssrc) +
                                      "," + hex32(chunks[1].ssrc) + "," + hex32(m.ssrc) + "," + hex32(leaving[0])},
      {0, "rtcp.ssrc.fraction", dec(blocks[0].fraction_lost) + "," + dec(blocks[1].fraction_lost) + "," + dec(m.loss_rate)},
      {0, "rtcp.ssrc.cum_nr", "-8388608," + dec(blocks[1].cumulative_lost)},
      {0, "rtcp.ssrc.ext_high", dec(blocks[0].extended_highest_sequence) + "," + dec(blocks[1].extended_highest_sequence)},
      {0, "rtcp.ssrc.jitter", dec(blocks[0].jitter) + "," + dec(blocks[1].jitter)},
      {0, "rtcp.ssrc.lsr", dec(blocks[0].last_sr) + "," + dec(blocks[1].last_sr)},
      {0, "rtcp.ssrc.dlsr", dec(blocks[0].delay_since_last_sr) + "," + dec(blocks[1].delay_since_last_sr)},
      {0, "rtcp.sdes.type", "1,2,0,1,0"},
      {0, "rtcp.sdes.text", std::string(items[0].text) + "," + std::string(items[1].text) + "," + cname_chunk_text +
                                ",call ended"},
      {0, "rtcp.xr.bt", "7"},
      {0, "rtcp.xr.bl", "8"},
      {0, "rtcp.ssrc.discarded", dec(m.discard_rate)},
      {0, "rtcp.xr.voipmetrics.burstdensity", dec(m.burst_density)},
      {0, "rtcp.xr.voipmetrics.gapdensity", dec(m.gap_density)},
      {0, "rtcp.xr.voipmetrics.burstduration", dec(m.burst_duration_ms)},
      {0, "rtcp.xr.voipmetrics.gapduration", dec(m.gap_duration_ms)},
      {0, "rtcp.xr.voipmetrics.rtdelay", dec(m.round_trip_delay_ms)},
      {0, "rtcp.xr.voipmetrics.esdelay", dec(m.end_system_delay_ms)},
      {0, "rtcp.xr.voipmetrics.signallevel", dec(static_cast<uint8_t>(m.signal_level_dbm0))},
      {0, "rtcp.xr.voipmetrics.noiselevel", dec(static_cast<uint8_t>(m.noise_level_dbm0))},
      {0, "rtcp.xr.voipmetrics.rerl", dec(m.rerl_db)},
      {0, "rtcp.xr.voipmetrics.gmin", dec(m.gmin)},
      {0, "rtcp.xr.voipmetrics.rfactor", dec(m.r_factor)},
      {0, "rtcp.xr.voipmetrics.extrfactor", dec(m.ext_r_factor)},
      {0, "rtcp.xr.voipmetrics.moslq", tenths(m.mos_lq)},
      {0, "rtcp.xr.voipmetrics.moscq", tenths(m.mos_cq)},
      {0, "rtcp.xr.voipmetrics.plc", dec(m.rx_config.plc)},
      {0, "rtcp.xr.voipmetrics.jba", dec(m.rx_config.jba)},
      {0, "rtcp.xr.voipmetrics.jbrate", dec(m.rx_config.jb_rate)},
      {0, "rtcp.xr.voipmetrics.jbnominal", dec(m.jb_nominal_ms)},
      {0, "rtcp.xr.voipmetrics.jbmax", dec(m.jb_maximum_ms)},
      {0, "rtcp.xr.voipmetrics.jbabsmax", dec(m.jb_abs_max_ms)},
      {1, "rtcp.pt", "201,202,207,203"},
      {1, "rtcp.length", "1,6,1,2"},
      {1, "rtcp.rc", "0"},
      {1, "rtcp.sc", "1,2"},
      {1, "rtcp.senderssrc", hex32(0x33333333) + "," + hex32(0x33333333)},
      {1, "rtcp.ssrc.identifier", hex32(0x33333333) + "," + hex32(two_leaving[0]) + "," + hex32(two_leaving[1])},
      {1, "rtcp.sdes.text", cname_chunk_text},
      {1, "rtcp.xr.bt", ""},
      {2, "rtcp.pt", "205"},
      {2, "rtcp.length", "4"},
      {2, "rtcp.rtpfb.fmt", "1"},
      {2, "rtcp.senderssrc", hex32(nack.sender_ssrc)},
      {2, "rtcp.mediassrc", hex32(nack.media_ssrc)},
      {2, "rtcp.rtpfb.nack_pid", nack_pids()},
      {2, "rtcp.rtpfb.nack_blp", "0x0001,0x8001"},
      {3, "rtcp.pt", "201,202,205"},
      {3, "rtcp.length", "1,6,4"},
      {3, "rtcp.senderssrc", hex32(0x33333333) + "," + hex32(nack.sender_ssrc)},
      {3, "rtcp.mediassrc", hex32(nack.media_ssrc)},
      {3, "rtcp.rtpfb.nack_pid", nack_pids()},
  };
  for (const Expect& e : expects) {
    EXPECT_EQ(frames[e.frame].at(e.field), e.value) << "frame " << e.frame + 1 << " field " << e.field;
  }
  for (size_t i = 0; i < malformed.size(); ++i) {
    EXPECT_EQ(malformed[i].at("_ws.malformed"), "") << "frame " << i + 1;
    EXPECT_EQ(malformed[i].at("_ws.expert.severity"), "") << "frame " << i + 1;
  }
}

}  // namespace
}  // namespace tavrin::rtp

namespace tavrin::rtp {
namespace {

// The checks above must be able to fail: a compound whose SDES length runs past
// the datagram is reported by tshark.
TEST_F(TsharkTest, FlagsABrokenCompound) {
  const SdesItem cname[] = {{kSdesCname, "x@y"}};
  const SdesChunk chunk[] = {{1, cname}};
  const RtcpCompound c{.reporter_ssrc = 1, .sdes = chunk};
  std::vector<uint8_t> out(c.encoded_len());
  ASSERT_TRUE(c.write(out));
  out[11] += 4;  // the SDES claims 16 bytes more than it has
  ASSERT_FALSE(rtcp_validate_compound(out));
  const std::string pcap = write_pcap({out});
  const auto frames = fields(pcap, {"_ws.malformed", "_ws.expert.severity"});
  ASSERT_EQ(frames.size(), 1u);
  const std::string expert = tshark(pcap, "-q -z expert");
  EXPECT_TRUE(!frames[0].at("_ws.malformed").empty() || !frames[0].at("_ws.expert.severity").empty() ||
              expert.find("Malformed") != std::string::npos || expert.find("Warns") != std::string::npos ||
              expert.find("Errors") != std::string::npos)
      << expert;
}

}  // namespace
}  // namespace tavrin::rtp
