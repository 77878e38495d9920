// baresip and two tavrin_call callers in one local conference of a third
// tavrin_call (--conference 3, its mix recorded to WAV), all PCMU on
// loopback: baresip dials in sending its 1600 Hz tone file, then the callers
// join sending 400 and 1000 Hz for 5 s each and hang up; the conference runs
// 9 s, hangs baresip up and ends. Checked: what baresip decoded holds both
// callers' tones and not its own; each caller hears neither itself nor
// silence; the conference printed three joins and three departures; soxi
// reads the recording (one channel at 16000 Hz, the 9 s), which holds all
// three tones.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/baresip_peer.hpp"
#include "support/call_program.hpp"
#include "support/peer_programs.hpp"
#include "support/run_directory.hpp"
#include "support/tone_measure.hpp"
#include "support/udp_socket.hpp"
#include "support/wav_file.hpp"

namespace tavrin::test {
namespace {

constexpr double kBaresipTone = 1600;
constexpr int kConferenceSeconds = 9;
constexpr int kCallerTalkMs = 5000;

std::string range_of(const UdpPortBlock& block) {
  return std::to_string(block.first()) + "-" + std::to_string(block.last());
}

// The energy shares at `tones` of `audio` after its first 0.5 s.
std::vector<double> shares(const WavAudio& audio, const std::vector<double>& tones) {
  std::vector<double> out;
  const size_t skip = audio.rate / 2;
  if (audio.samples.size() <= skip) return std::vector<double>(tones.size(), 0.0);
  const std::span<const int16_t> measured = std::span(audio.samples).subspan(skip);
  for (double hz : tones) out.push_back(tone_share(measured, hz, audio.rate));
  return out;
}

TEST(BaresipConference, EachMemberHearsTheOthersAndNotItselfAndTheMixIsRecorded) {
  TAVRIN_REQUIRE_BARESIP();
  TAVRIN_REQUIRE_PROGRAM("soxi", "sox");
  RunDirectory directory("tavrin-baresip-conference");
  ASSERT_TRUE(directory.made());
  const std::string mix = (directory.path() / "mix.wav").string();

  UdpPortBlock conference_rtp, first_rtp, second_rtp;
  ASSERT_TRUE(conference_rtp.held() && first_rtp.held() && second_rtp.held());
  const uint16_t conference_sip = free_udp_port();
  ASSERT_NE(conference_sip, 0);
  CallProgram conference(TAVRIN_CALL_PROGRAM,
                         {"--conference", "3", "--conference-record", mix, "--seconds",
                          std::to_string(kConferenceSeconds), "--listen",
                          "127.0.0.1:" + std::to_string(conference_sip), "--rtp-ports", range_of(conference_rtp)});
  ASSERT_TRUE(conference.listening()) << conference.command() << "\n" << conference.output();
  const std::string conference_uri = "sip:conference@127.0.0.1:" + std::to_string(conference_sip);

  BaresipSettings settings;
  settings.tone_hz = kBaresipTone;
  BaresipPeer bob(settings);
  ASSERT_TRUE(bob.ready()) << bob.error();
  const BaresipReply dialled = bob.command("dial", conference_uri, 300);
  ASSERT_TRUE(dialled.ok) << dialled.text;
  ASSERT_TRUE(conference.printed("conference joined call=1", 5000)) << conference.output() << bob.log();

  const auto caller = [&](const char* tone, const UdpPortBlock& rtp) {
    return std::make_unique<CallProgram>(
        TAVRIN_CALL_PROGRAM, std::vector<std::string>{"--call", conference_uri, "--tone", tone, "--talk-ms",
                                                      std::to_string(kCallerTalkMs), "--rtp-ports", range_of(rtp)});
  };
  const std::unique_ptr<CallProgram> first = caller("400", first_rtp);
  const std::unique_ptr<CallProgram> second = caller("1000", second_rtp);
  ASSERT_TRUE(first->listening() && second->listening()) << first->output() << second->output();

  const std::optional<int> first_status = first->wait(kCallerTalkMs + 10000);
  const std::optional<int> second_status = second->wait(5000);
  const std::optional<int> status = conference.wait(kConferenceSeconds * 1000 + 10000);
  SCOPED_TRACE(conference.command() + "\n" + conference.output());
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  bob.stop();

  // The conference: three members joined and left, every call ended cleanly.
  // The two callers start together, so which of them joins last varies;
  // the third join counts three members.
  std::vector<std::string> joins;
  std::istringstream lines(conference.output());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("conference joined call=")) joins.push_back(line);
  }
  ASSERT_EQ(joins.size(), 3u);
  EXPECT_TRUE(joins.back().ends_with(" members=3")) << joins.back();
  EXPECT_TRUE(conference.shows("conference done joined=3 left=3 members=0"));
  const std::vector<CallResult> results = conference.results();
  EXPECT_EQ(results.size(), 3u);
  for (CallResult result : results) EXPECT_EQ(result["error"], "none");

  // Each caller hears the other two, so neither its own tone nor one tone alone.
  for (const auto& [program, program_status, own] :
       {std::tuple{first.get(), first_status, "400"}, std::tuple{second.get(), second_status, "1000"}}) {
    SCOPED_TRACE(program->command() + "\n" + program->output());
    ASSERT_TRUE(program_status);
    EXPECT_EQ(*program_status, 0);
    const std::vector<CallResult> heard = program->results();
    ASSERT_EQ(heard.size(), 1u);
    CallResult result = heard[0];
    EXPECT_EQ(result["own_hz"], own);
    EXPECT_LT(std::stod(result["own"]), 0.05);
    EXPECT_LT(std::stod(result["heard"]), 0.8) << "two tones, not one";
    EXPECT_GT(std::stoull(result["received"]), 150u) << "3 s of the 5 s call at least";
  }

  // baresip's end: both callers' tones, not its own.
  const std::optional<WavAudio> decoded = bob.recorded("dec");
  ASSERT_TRUE(decoded) << bob.log();
  EXPECT_EQ(decoded->rate, 8000u);
  EXPECT_GE(decoded->samples.size(), size_t{4 * 8000}) << "baresip decoded at least 4 s";
  const std::vector<double> bob_heard = shares(*decoded, {400, 1000, kBaresipTone});
  std::printf("baresip heard 400 Hz %.3f, 1000 Hz %.3f, its own 1600 Hz %.3f\n", bob_heard[0], bob_heard[1],
              bob_heard[2]);
  EXPECT_GE(bob_heard[0], 0.3);
  EXPECT_GE(bob_heard[1], 0.3);
  EXPECT_LT(bob_heard[2], 0.05);

  // The recording of the mix, read by soxi and by our own reader.
  EXPECT_EQ(run_command("soxi -c '" + mix + "'").output, "1\n");
  EXPECT_EQ(run_command("soxi -r '" + mix + "'").output, "16000\n");
  const CommandRun samples = run_command("soxi -s '" + mix + "'");
  ASSERT_EQ(samples.status, 0) << samples.output;
  EXPECT_GE(std::stoull(samples.output), uint64_t{(kConferenceSeconds - 1) * 16000});
  const std::optional<WavAudio> recorded = read_pcm16_wav(mix);
  ASSERT_TRUE(recorded);
  const std::vector<double> in_mix = shares(*recorded, {400, 1000, kBaresipTone});
  std::printf("the mix holds 400 Hz %.3f, 1000 Hz %.3f, 1600 Hz %.3f\n", in_mix[0], in_mix[1], in_mix[2]);
  for (double share : in_mix) EXPECT_GE(share, 0.1);
}

}  // namespace
}  // namespace tavrin::test
