// Calls whose media the stack runs, placed by alice's agent and engine over
// a loopback UDP socket (the media on a socket of its own, which the test
// drives frame by frame) to sipp (Debian package sip-tester) playing the
// callee from a scenario file; sipp's exit status is one verdict, the
// test's own checks the other. sipp echoes the call's RTP back (-rtp_echo):
// the tone alice sends is heard back at 30 dB or better; a re-INVITE that
// asks to move the call to T.38 fax is refused with 488 while the audio
// goes on; and tshark, capturing alice's media port, decodes the farewell
// RTCP BYE her engine queued at the call's end as a BYE for her SSRC.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_capture.hpp"
#include "support/media_caller.hpp"
#include "support/peer_programs.hpp"
#include "support/run_directory.hpp"
#include "support/sipp_run.hpp"
#include "support/tone_measure.hpp"

namespace tavrin::engine {
namespace {

using util::Duration;

std::filesystem::path data(std::string_view name) { return std::filesystem::path(TAVRIN_TEST_DATA_DIR) / name; }

MediaOptions pcmu_first() {
  MediaOptions options;
  options.codecs.order = {media::CodecKind::Pcmu, media::CodecKind::Pcma};
  return options;
}

// One second of a 1 kHz tone at 8000 Hz.
std::vector<int16_t> one_second_tone() { return test::tone(8000, 1000, 8000, 8000); }

// sipp's address, once it had the time to bind its port.
util::SocketAddress once_bound(const test::SippRun& sipp) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return sipp.address();
}

// alice's call to the sipp callee, which echoes the call's RTP.
struct SippCall {
  explicit SippCall(const char* scenario)
      : sipp(data(scenario), {"-rtp_echo"}), alice(once_bound(sipp), pcmu_first()) {}

  // Places the call and runs until its media started; false when it did not.
  bool start() {
    auto placed = alice.place("sip:bob@" + sipp.address().to_string(), sipp.address());
    EXPECT_TRUE(placed) << placed.error().text();
    if (!placed) return false;
    call = *placed;
    return alice.run_until([&] { return !alice.media_events_of<media_events::Started>(call).empty(); },
                           Duration::from_secs(5));
  }
  // Hangs up and runs until sipp ended and the call's end was handed out.
  bool hang_up() {
    alice.agent().hangup(call, alice.now());
    return alice.run_until([&] {
      return sipp.finished().has_value() && !alice.agent_events_of<ua::agent_events::CallEnded>().empty();
    });
  }

  test::SippRun sipp;
  test::MediaCaller alice;
  uint32_t call = 0;
};

// The echoed tone came back: nearly every datagram sent came back and was
// taken, and the last 40 frames played hold the tone at 30 dB or better.
void expect_tone_heard_back(const test::MediaCaller::Exchanged& exchanged, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(exchanged.sent, 50u);
  size_t accepted = 0;
  for (MediaInput input : exchanged.inputs) accepted += input == MediaInput::Accepted ? 1 : 0;
  EXPECT_GE(accepted, 45u) << exchanged.inputs.size() << " datagrams came back";
  ASSERT_EQ(exchanged.played.size(), 8000u);
  const double snr = test::tone_snr_db(std::span(exchanged.played).subspan(160 * 10), 1000, 8000);
  EXPECT_GE(snr, 30.0);
  std::printf("%s: %zu of %zu echoed datagrams taken, SNR %.1f dB\n", what, accepted, exchanged.inputs.size(), snr);
}

TEST(SippMedia, EchoedToneIsHeardBack) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  SippCall call("uas_answer_audio.xml");
  ASSERT_TRUE(call.start()) << call.sipp.transcript();
  const auto started = call.alice.media_events_of<media_events::Started>(call.call);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].codec, media::CodecKind::Pcmu);
  expect_tone_heard_back(call.alice.exchange(call.call, one_second_tone()), "sipp's echo");

  ASSERT_TRUE(call.hang_up()) << call.sipp.transcript();
  EXPECT_EQ(call.sipp.finished(), 0) << call.sipp.transcript();
  const auto ended = call.alice.media_events_of<media_events::Ended>(call.call);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_GE(ended[0].statistics.packets_sent, 50u);
  EXPECT_GE(ended[0].statistics.quality.received, 45u);
}

TEST(SippMedia, ReofferToT38IsRefusedWith488AndTheAudioGoesOn) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  SippCall call("uas_t38_reinvite.xml");
  ASSERT_TRUE(call.start()) << call.sipp.transcript();
  const std::shared_ptr<CallMediaSession> session = call.alice.session(call.call);
  ASSERT_TRUE(session);
  expect_tone_heard_back(call.alice.exchange(call.call, one_second_tone()), "before the re-INVITE");

  // sipp's re-INVITE offers T.38 alone; alice's engine refuses it (488,
  // which sipp requires and acknowledges).
  ASSERT_TRUE(call.alice.run_until(
      [&] { return !call.alice.agent_events_of<ua::agent_events::Reoffer>().empty(); }, Duration::from_secs(5)))
      << call.sipp.transcript();
  call.alice.run_for(Duration::from_millis(200));
  EXPECT_TRUE(call.alice.agent_events_of<ua::agent_events::SessionChanged>().empty()) << "nothing changed";
  EXPECT_EQ(call.alice.session(call.call), session) << "the same media session carries on";
  const uint64_t sent_before = session->packets_sent();
  expect_tone_heard_back(call.alice.exchange(call.call, one_second_tone()), "after the 488");
  EXPECT_EQ(session->packets_sent(), sent_before + 50) << "RTP flows from alice's end after the 488";
  EXPECT_EQ(session->codec(), media::CodecKind::Pcmu);

  ASSERT_TRUE(call.hang_up()) << call.sipp.transcript();
  EXPECT_EQ(call.sipp.finished(), 0) << call.sipp.transcript();
  EXPECT_EQ(call.alice.media_events_of<media_events::Ended>(call.call).size(), 1u);
}

// The Identifier lines of the Goodbye packets in tshark's verbose
// decoding: one per source each BYE names.
std::vector<std::string> goodbye_sources(const std::string& verbose) {
  std::vector<std::string> out;
  bool in_goodbye = false;
  for (const std::string& line : test::lines_of(verbose)) {
    if (line.starts_with("Real-time Transport Control Protocol")) {
      in_goodbye = line.find("(Goodbye)") != std::string::npos;
    }
    const size_t at = line.find("Identifier: ");
    if (in_goodbye && at != std::string::npos) out.push_back(line.substr(at + 12, 10));
  }
  return out;
}

TEST(SippMedia, TsharkDecodesTheFarewellByeWithOurSsrc) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  TAVRIN_REQUIRE_PROGRAM("tshark", "tshark");
  SippCall call("uas_answer_audio.xml");
  const test::RunDirectory directory("tavrin-sipp-media");
  ASSERT_TRUE(directory.made());
  test::LoopbackCapture capture(directory, "udp port " + std::to_string(call.alice.media().port));
  ASSERT_TRUE(capture.capturing()) << capture.errors();
  ASSERT_TRUE(call.start()) << call.sipp.transcript();
  const std::shared_ptr<CallMediaSession> session = call.alice.session(call.call);
  ASSERT_TRUE(session);
  const uint32_t ssrc = session->rtp().ssrc();
  (void)call.alice.exchange(call.call, one_second_tone());

  ASSERT_TRUE(call.hang_up()) << call.sipp.transcript();
  EXPECT_EQ(call.sipp.finished(), 0) << call.sipp.transcript();
  const std::vector<Farewell> farewells = call.alice.send_farewells();
  ASSERT_EQ(farewells.size(), 1u) << "one farewell for the call";
  EXPECT_EQ(farewells[0].call, call.call);
  const uint16_t rtcp_port = farewells[0].destination.port;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  capture.stop();

  const std::string read = "HOME=" + directory.path().string() + " tshark -n -r " + capture.file() +
                           " -d udp.port==" + std::to_string(rtcp_port) + ",rtcp";
  // The farewell is the last datagram from alice's media port to the RTCP
  // port: a compound ending in a BYE.
  const auto frames = test::command_output(read + " -Y 'rtcp.pt == 203' -T fields -e frame.number 2>/dev/null");
  ASSERT_TRUE(frames) << "tshark failed";
  const std::vector<std::string> bye_frames = test::lines_of(*frames);
  ASSERT_EQ(bye_frames.size(), 1u) << *frames;
  const auto verbose =
      test::command_output(read + " -Y 'frame.number == " + bye_frames[0] + "' -O rtcp 2>/dev/null").value_or("");
  char expected[11];
  std::snprintf(expected, sizeof expected, "0x%08x", ssrc);
  EXPECT_EQ(goodbye_sources(verbose), std::vector<std::string>{expected}) << verbose;
  const auto ports = test::command_output(read + " -Y 'frame.number == " + bye_frames[0] +
                                          "' -T fields -e udp.srcport -e udp.dstport 2>/dev/null");
  EXPECT_EQ(ports.value_or(""),
            std::to_string(call.alice.media().port) + "\t" + std::to_string(rtcp_port) + "\n");
  auto notes = test::command_output(read + " -Y 'rtcp && (_ws.malformed || _ws.expert.severity >= \"warning\")' "
                                           "2>/dev/null");
  ASSERT_TRUE(notes) << "tshark failed";
  EXPECT_EQ(*notes, "");
}

}  // namespace
}  // namespace tavrin::engine
