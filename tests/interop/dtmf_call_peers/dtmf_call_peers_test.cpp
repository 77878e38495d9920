// Keypad digits between the tavrin_call example and independent peers on
// loopback: baresip (baresip-core) hears the RFC 4733 digits "123#" we send
// (its log names each) and tshark, capturing the call on lo, dissects them
// as RTPEvent packets with the end bit on the last three of each key;
// baresip's own digit reaches us as "digit received" from RTP; spandsp's
// DTMF receiver finds our method-4 tones "123#" in what baresip decoded; and
// sipp plays both ends of INFO digits: as the caller it sends a dtmf-relay
// digit (answered 200), a JSON body with Info-Package (469) and one that
// must be understood (415), as the callee it checks our two INFOs for "12".
// sipp's exit status is its verdict. Each call lasts about 3 s.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spandsp/telephony.h>
#include <spandsp/logging.h>
#include <spandsp/super_tone_rx.h>
#include <spandsp/tone_generate.h>
#include <spandsp/dtmf.h>

#include "support/baresip_peer.hpp"
#include "support/call_checks.hpp"
#include "support/call_program.hpp"
#include "support/loopback_capture.hpp"
#include "support/peer_programs.hpp"
#include "support/sipp_run.hpp"
#include "support/udp_socket.hpp"

namespace tavrin::test {
namespace {

const std::filesystem::path kData = TAVRIN_TEST_DATA_DIR;

// Our end's SIP port and RTP range, and the tavrin_call arguments for them.
struct OurEnd {
  uint16_t sip = free_udp_port();
  UdpPortBlock block;
  PortRange rtp{block.first(), block.last()};

  std::vector<std::string> arguments(std::vector<std::string> more) const {
    std::vector<std::string> out = {"--listen", "127.0.0.1:" + std::to_string(sip), "--rtp-ports",
                                    std::to_string(rtp.min) + "-" + std::to_string(rtp.max)};
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
};

// The keys of the lines "digit call=N key=K source=S ..." our end printed,
// for one source.
std::string printed_keys(const std::string& output, const std::string& source) {
  std::string keys;
  for (const std::string& line : lines_of(output)) {
    if (line.rfind("digit ", 0) != 0 || line.find(" source=" + source + " ") == std::string::npos) continue;
    const size_t at = line.find(" key=");
    if (at != std::string::npos && at + 5 < line.size()) keys += line[at + 5];
  }
  return keys;
}

std::string spandsp_heard(const WavAudio& audio) {
  dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
  std::vector<int16_t> copy = audio.samples;
  dtmf_rx(rx, copy.data(), static_cast<int>(copy.size()));
  char digits[128] = {};
  const size_t got = dtmf_rx_get(rx, digits, 127);
  dtmf_rx_free(rx);
  return std::string(digits, got);
}

class DtmfCallPeers : public ::testing::Test {
 protected:
  OurEnd ours;
};

TEST_F(DtmfCallPeers, BaresipHearsOurNamedEventsAndTsharkReadsThem) {
  TAVRIN_REQUIRE_BARESIP();
  TAVRIN_REQUIRE_PROGRAM("tshark", "tshark");
  ASSERT_TRUE(ours.sip != 0 && ours.block.held());
  BaresipPeer bob{BaresipSettings{}};
  ASSERT_TRUE(bob.ready()) << bob.error();
  RunDirectory directory("tavrin-dtmf-peers");
  LoopbackCapture capture(directory, "udp and (" + ours.rtp.filter() + ")");
  ASSERT_TRUE(capture.capturing()) << capture.errors();
  CallProgram us(TAVRIN_CALL_PROGRAM, ours.arguments({"--call", "sip:bob@" + bob.sip_address(), "--tone", "400",
                                                      "--talk-ms", "3000", "--dtmf", "123#"}));
  const std::optional<int> status = us.wait(15000);
  ASSERT_TRUE(status) << us.output();
  EXPECT_EQ(*status, 0) << us.output();
  EXPECT_TRUE(us.printed("dialled call=1")) << us.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  capture.stop();
  bob.stop();
  for (const char* key : {"1", "2", "3", "#"}) {
    EXPECT_TRUE(bob.log_has(std::string("received event: '") + key + "' (end=1)")) << key << "\n" << bob.log();
  }

  // The payload type our events went with, then every event packet we sent.
  // Heuristic dissectors first, so that a port tshark knows for another
  // protocol does not keep our packets from being read as RTP.
  const std::string read =
      "tshark -r " + capture.file() + " -o rtp.heuristic_rtp:TRUE -o udp.try_heuristic_first:TRUE";
  const std::optional<std::string> types = command_output(
      read + " -Y 'rtp && rtp.p_type != 0 && udp.srcport >= " + std::to_string(ours.rtp.min) +
      " && udp.srcport <= " + std::to_string(ours.rtp.max) + "' -T fields -e rtp.p_type 2>/dev/null");
  ASSERT_TRUE(types && !types->empty()) << "no event packets of ours captured";
  const std::string type = lines_of(*types).front();
  const std::optional<std::string> fields = command_output(
      read + " -o rtpevent.event_payload_type_value:" + type + " -Y 'rtpevent && udp.srcport >= " +
      std::to_string(ours.rtp.min) + " && udp.srcport <= " + std::to_string(ours.rtp.max) +
      "' -T fields -e rtpevent.event_id -e rtpevent.end_of_event -e rtpevent.volume -e rtpevent.duration 2>/dev/null");
  ASSERT_TRUE(fields);
  // Each key's packets, in order.
  std::vector<std::vector<std::vector<std::string>>> keys;
  for (const std::vector<std::string>& row : tab_rows(*fields, 4)) {
    if (keys.empty() || keys.back().back()[0] != row[0]) keys.emplace_back();
    keys.back().push_back(row);
  }
  ASSERT_EQ(keys.size(), 4u) << *fields;
  const char* codes[] = {"1", "2", "3", "11"};
  for (size_t k = 0; k < keys.size(); ++k) {
    SCOPED_TRACE(codes[k]);
    const auto& packets = keys[k];
    ASSERT_GE(packets.size(), 4u);
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i][0], codes[k]);
      EXPECT_EQ(packets[i][2], "10") << "volume";
      const bool end = packets[i][1] == "1" || packets[i][1] == "True";
      EXPECT_EQ(end, i + 3 >= packets.size()) << "packet " << i;
    }
    EXPECT_EQ(packets.back()[3], "800");
  }
}

TEST_F(DtmfCallPeers, BaresipsDigitReachesUsFromRtp) {
  TAVRIN_REQUIRE_BARESIP();
  ASSERT_TRUE(ours.sip != 0 && ours.block.held());
  BaresipPeer bob{BaresipSettings{}};
  ASSERT_TRUE(bob.ready()) << bob.error();
  CallProgram us(TAVRIN_CALL_PROGRAM, ours.arguments({"--answer", "--calls", "1", "--tone", "400"}));
  ASSERT_TRUE(us.listening()) << us.output();
  const BaresipReply dialled = bob.command("dial", "sip:alice@127.0.0.1:" + std::to_string(ours.sip), 300);
  ASSERT_TRUE(dialled.ok) << dialled.text;
  ASSERT_TRUE(us.printed("event media started", 5000)) << us.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (const char* key : {"5", "#"}) {
    const BaresipReply sent = bob.command("sndcode", key, 500);
    EXPECT_TRUE(sent.ok) << sent.text;
  }
  EXPECT_TRUE(us.shows("key=#", 3000)) << us.output();
  const BaresipReply hung_up = bob.command("hangup", "", 200);
  EXPECT_TRUE(hung_up.ok) << hung_up.text;
  ASSERT_TRUE(us.wait(10000)) << us.output();
  EXPECT_EQ(printed_keys(us.output(), "rtp"), "5#") << us.output();
  EXPECT_EQ(printed_keys(us.output(), "in_band"), "") << "each key once";
}

TEST_F(DtmfCallPeers, SpandspFindsOurTonesInWhatBaresipDecoded) {
  TAVRIN_REQUIRE_BARESIP();
  ASSERT_TRUE(ours.sip != 0 && ours.block.held());
  BaresipPeer bob{BaresipSettings{}};
  ASSERT_TRUE(bob.ready()) << bob.error();
  CallProgram us(TAVRIN_CALL_PROGRAM, ours.arguments({"--call", "sip:bob@" + bob.sip_address(), "--talk-ms", "3000",
                                                      "--dtmf", "123#", "--dtmf-method", "4"}));
  ASSERT_TRUE(us.wait(15000)) << us.output();
  EXPECT_TRUE(us.printed("dialled call=1")) << us.output();
  bob.stop();
  const std::optional<WavAudio> decoded = bob.recorded("dec");
  ASSERT_TRUE(decoded) << bob.log();
  EXPECT_EQ(spandsp_heard(*decoded), "123#");
}

// sipp calls our answering end and sends its INFOs; sipp's verdict, and
// our end reports the dtmf-relay key once.
TEST_F(DtmfCallPeers, SippSendsInfoDigitsAndOtherInfos) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  ASSERT_TRUE(ours.sip != 0 && ours.block.held());
  CallProgram us(TAVRIN_CALL_PROGRAM, ours.arguments({"--answer", "--calls", "1"}));
  ASSERT_TRUE(us.listening()) << us.output();
  SippRun sipp(kData / "uac_sends_info.xml", {"127.0.0.1:" + std::to_string(ours.sip), "-s", "alice"});
  const std::optional<int> verdict = sipp.wait(20000);
  ASSERT_TRUE(verdict) << sipp.transcript();
  EXPECT_EQ(*verdict, 0) << sipp.transcript();
  ASSERT_TRUE(us.wait(5000)) << us.output();
  EXPECT_EQ(printed_keys(us.output(), "info"), "7") << us.output();
  EXPECT_TRUE(us.shows("key=7 source=info held_ms=160")) << us.output();
}

// We call sipp and send "12" by INFO with application/dtmf-relay; sipp
// checks each body, and our end prints each answer.
TEST_F(DtmfCallPeers, SippTakesOurInfoDigitsOneAtATime) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  ASSERT_TRUE(ours.sip != 0 && ours.block.held());
  SippRun sipp(kData / "uas_takes_info.xml", {});
  CallProgram us(TAVRIN_CALL_PROGRAM, ours.arguments({"--call", "sip:sipp@" + sipp.address().to_string(),
                                                      "--talk-ms", "2500", "--dtmf", "12", "--dtmf-method", "2"}));
  ASSERT_TRUE(us.wait(15000)) << us.output();
  const std::optional<int> verdict = sipp.wait(5000);
  ASSERT_TRUE(verdict) << sipp.transcript();
  EXPECT_EQ(*verdict, 0) << sipp.transcript();
  EXPECT_TRUE(us.shows("dtmf sent call=1 key=1 status=200")) << us.output();
  EXPECT_TRUE(us.shows("dtmf sent call=1 key=2 status=200")) << us.output();
}

}  // namespace
}  // namespace tavrin::test
