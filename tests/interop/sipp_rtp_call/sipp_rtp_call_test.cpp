// The tavrin_call example against sipp (Debian package sip-tester) carrying
// RTP: sipp calls `tavrin_call --answer` and echoes its RTP back
// (-rtp_echo) for 3 s, so we hear our own 400 Hz tone; and sipp answers
// `tavrin_call --call` and streams a µ-law WAV file of a 1000 Hz tone
// (format 7, 8000 Hz, 8 bits, mono, written here) with rtp_stream until our
// hang-up after 2.5 s, so we hear 1000 Hz. sipp's exit status is one
// verdict; our result line (the tone check, the counters) and tshark's
// reading of a capture on lo (two PCMU streams, one each way, nothing lost,
// no sequence errors, mean jitter under 10 ms) are the others.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/call_checks.hpp"
#include "support/call_program.hpp"
#include "support/loopback_capture.hpp"
#include "support/peer_programs.hpp"
#include "support/sipp_run.hpp"
#include "support/udp_socket.hpp"
#include "support/wav_file.hpp"

namespace tavrin::test {
namespace {

std::filesystem::path data(std::string_view name) { return std::filesystem::path(TAVRIN_TEST_DATA_DIR) / name; }

// Our SIP port and RTP range, and a capture of what goes through them.
struct OurEnd {
  OurEnd() : sip(free_udp_port()), rtp{block.first(), block.last()} {
    capture.emplace(directory, "udp and (port " + std::to_string(sip) + " or " + rtp.filter() + ")");
  }
  std::vector<std::string> arguments(std::vector<std::string> more) const {
    std::vector<std::string> out = {"--listen", "127.0.0.1:" + std::to_string(sip), "--codec", "pcmu", "--rtp-ports",
                                    std::to_string(rtp.min) + "-" + std::to_string(rtp.max)};
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }

  UdpPortBlock block;
  uint16_t sip;
  PortRange rtp;
  RunDirectory directory{"tavrin-sipp-rtp"};
  std::optional<LoopbackCapture> capture;
};

// Every port but ours: where sipp's media may be.
constexpr PortRange kElsewhere{1, 65535};

void expect_result(CallProgram& us, const std::string& heard_hz, const std::string& ended) {
  SCOPED_TRACE(us.command() + "\n" + us.output());
  const std::vector<CallResult> results = us.results();
  ASSERT_EQ(results.size(), 1u);
  CallResult result = results[0];
  std::printf("%s\n", us.output().substr(us.output().find("result ")).c_str());
  EXPECT_EQ(result["codec"], "PCMU/8000");
  EXPECT_EQ(result["encryption"], "none");
  EXPECT_EQ(result["heard_hz"], heard_hz);
  EXPECT_GE(std::stod(result["heard"]), 0.9);
  EXPECT_EQ(result["lost"], "0");
  EXPECT_EQ(result["ended"], ended);
  EXPECT_EQ(result["error"], "none");
}

TEST(SippRtpCall, SippCallsAndEchoesOurToneBack) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  TAVRIN_REQUIRE_PROGRAM("tshark", "tshark");
  OurEnd end;
  ASSERT_TRUE(end.capture->capturing()) << end.capture->errors();
  CallProgram us(TAVRIN_CALL_PROGRAM, end.arguments({"--answer", "--calls", "1", "--tone", "400"}));
  const std::optional<std::string> address = us.listening();
  ASSERT_TRUE(address) << us.output();
  SippRun sipp(data("uac_rtp_echo.xml"), {*address, "-s", "alice", "-rtp_echo"});
  for (int waited = 0; waited < 15000 && !sipp.finished(); waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(sipp.finished(), 0) << sipp.transcript();
  ASSERT_EQ(us.wait(5000), 0) << us.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  end.capture->stop();
  // Our own tone came back: heard at 400 Hz, which is also what we send.
  expect_result(us, "400", "remote");
  const auto [ours, echoed] = expect_two_streams(end.capture->file(), end.rtp, kElsewhere, "g711U");
  EXPECT_EQ(echoed.ssrc, ours.ssrc) << "sipp echoes our packets as they are";
}

TEST(SippRtpCall, SippAnswersAndStreamsAMuLawTone) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  TAVRIN_REQUIRE_PROGRAM("tshark", "tshark");
  OurEnd end;
  ASSERT_TRUE(end.capture->capturing()) << end.capture->errors();
  // 30 s of 1000 Hz at about -10 dBFS, longer than any call here.
  const std::string wav = end.directory.file("tone1000-ulaw.wav");
  ASSERT_TRUE(write_ulaw_wav(wav, tone(8000 * 30, 1000, 10000, 8000)));
  std::string scenario = read_text_file(data("uas_rtp_stream.xml"));
  scenario.replace(scenario.find("TONE_FILE,"), 9, wav);
  const std::string scenario_file = end.directory.file("uas_rtp_stream.xml");
  std::ofstream(scenario_file) << scenario;
  SippRun sipp(scenario_file, {});
  CallProgram us(TAVRIN_CALL_PROGRAM, end.arguments({"--call", "sip:bob@" + sipp.address().to_string(), "--tone",
                                                     "400", "--expect", "1000", "--talk-ms", "2500"}));
  ASSERT_EQ(us.wait(15000), 0) << us.output() << sipp.transcript();
  for (int waited = 0; waited < 5000 && !sipp.finished(); waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(sipp.finished(), 0) << sipp.transcript();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  end.capture->stop();
  expect_result(us, "1000", "local");
  CallResult result = us.results().at(0);
  EXPECT_GE(std::stod(result["expect"]), 0.9);
  EXPECT_LT(std::stod(result["own"]), 0.01);
  const auto [ours, streamed] = expect_two_streams(end.capture->file(), end.rtp, kElsewhere, "g711U");
  EXPECT_NE(streamed.ssrc, ours.ssrc);
  EXPECT_EQ(std::to_string(ours.packets), result["sent"]);
}

}  // namespace
}  // namespace tavrin::test
