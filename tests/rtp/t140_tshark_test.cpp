// tshark as an independent dissector of real-time text: the packets our
// sender writes, plain and with RED redundancy, dissect as RTP with no
// malformed or warning item, and tshark reads back each header, each RED
// block's payload type, timestamp offset and length, and the text bytes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hex.hpp"
#include "rtp/t140_sender.hpp"
#include "support/pcap_file.hpp"
#include "support/peer_programs.hpp"

namespace tavrin::rtp {
namespace {

constexpr uint16_t kPort = 40126;
constexpr uint8_t kT140 = 98;
constexpr uint8_t kRed = 100;

// Hex without spaces, as tshark shows bytes.
std::string hex_of(std::span<const uint8_t> bytes) {
  std::string out = test::to_hex(bytes);
  std::erase(out, ' ');
  return out;
}

class T140Tshark : public testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_PROGRAM("tshark", "tshark");
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-t140-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string write_pcap(const std::vector<std::vector<uint8_t>>& datagrams) {
    const std::string path = dir_ + "/text.pcap";
    test::PcapFile pcap(path);
    for (const auto& d : datagrams) pcap.add_udp(d, kPort, kPort);
    pcap.close();
    return path;
  }

  std::string tshark(const std::string& pcap, const std::string& args) {
    return tavrin::test::command_output("tshark -n -r '" + pcap + "' -d udp.port==" + std::to_string(kPort) +
                                        ",rtp -d rtp.pt==" + std::to_string(kRed) + ",rtp_rfc2198 " + args +
                                        " 2>/dev/null")
        .value_or("");
  }

  // One row of comma-joined values per frame.
  std::vector<std::vector<std::string>> fields(const std::string& pcap, const std::vector<std::string>& names) {
    std::string args = "-T fields -E separator=/t -E occurrence=a -E aggregator=,";
    for (const auto& name : names) args += " -e " + name;
    return tavrin::test::tab_rows(tshark(pcap, args), names.size());
  }

  std::string dir_;
};

TEST_F(T140Tshark, PlainAndRedPacketsDissectAndReadBack) {
  // With RED: a word, then the two redundancy-only packets.
  auto red = T140Sender::create(T140Config{.cps = 30,
                                           .buffering = util::Duration::from_millis(300),
                                           .capacity = 4096,
                                           .red = T140Red{kRed, 2},
                                           .send_bom = true,
                                           .t140_payload_type = kT140},
                                0xfeed0001, 4000, 123456);
  ASSERT_TRUE(red.has_value());
  ASSERT_TRUE(red->queue_text("hej \xC3\xA5"));
  std::vector<std::vector<uint8_t>> datagrams;
  for (uint64_t t : {0, 300, 600}) {
    auto d = red->poll_packet(util::Duration::from_millis(t));
    ASSERT_TRUE(d.has_value());
    datagrams.push_back(*d);
  }
  // Plain T.140.
  auto plain = T140Sender::create(T140Config{.cps = std::nullopt,
                                             .buffering = util::Duration::from_millis(300),
                                             .capacity = 4096,
                                             .red = std::nullopt,
                                             .send_bom = false,
                                             .t140_payload_type = kT140},
                                  0xfeed0002, 65535, 0);
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(plain->queue_text("line\r\n"));
  auto d = plain->poll_packet(util::Duration::from_millis(20));
  ASSERT_TRUE(d.has_value());
  datagrams.push_back(*d);

  const std::string pcap = write_pcap(datagrams);
  const std::string expert = tshark(pcap, "-q -z expert");
  EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
  EXPECT_EQ(expert.find("Errors"), std::string::npos) << expert;
  EXPECT_EQ(expert.find("Warns"), std::string::npos) << expert;

  const std::vector<std::string> names = {"rtp.version", "rtp.marker", "rtp.p_type", "rtp.seq", "rtp.timestamp",
                                          "rtp.ssrc", "rtp.follow", "rtp.timestamp-offset", "rtp.block-length",
                                          "rtp.payload", "_ws.malformed", "_ws.expert.severity"};
  const auto rows = fields(pcap, names);
  ASSERT_EQ(rows.size(), datagrams.size());
  const std::string word = hex_of(std::vector<uint8_t>{0xEF, 0xBB, 0xBF, 'h', 'e', 'j', ' ', 0xC3, 0xA5});
  // tshark shows the whole RED payload, then each block's data (an empty
  // block as missing).
  auto whole = [&](size_t i) { return hex_of(std::span(datagrams[i]).subspan(12)) + ","; };
  const std::vector<std::vector<std::string>> expected = {
      {"2", "1", "100,98", "4000", "123456", "0xfeed0001", "0", "", "", whole(0) + word},
      {"2", "0", "100,98,98", "4001", "123756", "0xfeed0001", "1,0", "300", "9", whole(1) + word + ",<MISSING>"},
      {"2", "0", "100,98,98,98", "4002", "124056", "0xfeed0001", "1,1,0", "600,300", "9,0",
       whole(2) + word + ",<MISSING>,<MISSING>"},
      {"2", "1", "98", "65535", "20", "0xfeed0002", "", "", "", hex_of(std::vector<uint8_t>{'l', 'i', 'n', 'e', 0xE2,
                                                                                               0x80, 0xA8})},
  };
  for (size_t frame = 0; frame < rows.size(); ++frame) {
    for (size_t f = 0; f < expected[frame].size(); ++f) {
      EXPECT_EQ(rows[frame][f], expected[frame][f]) << "frame " << frame + 1 << " field " << names[f];
    }
    EXPECT_EQ(rows[frame][10], "") << "frame " << frame + 1;
    EXPECT_EQ(rows[frame][11], "") << "frame " << frame + 1;
  }

  // Control: the same RED packet cut inside its redundant block, whose
  // header still claims nine bytes, is flagged by the checks above.
  const std::vector<uint8_t> cut(datagrams[1].begin(), datagrams[1].begin() + 12 + 4 + 1 + 4);
  const std::string damaged = write_pcap({cut});
  const std::string damaged_expert = tshark(damaged, "-q -z expert");
  EXPECT_TRUE(damaged_expert.find("Malformed") != std::string::npos ||
              damaged_expert.find("Errors") != std::string::npos || damaged_expert.find("Warns") != std::string::npos)
      << damaged_expert;
  const auto damaged_rows = fields(damaged, names);
  ASSERT_EQ(damaged_rows.size(), 1u);
  EXPECT_TRUE(damaged_rows[0][10] != "" || damaged_rows[0][11] != "") << "the cut packet was not flagged";
}

}  // namespace
}  // namespace tavrin::rtp
