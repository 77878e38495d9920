// Hold and resume between the tavrin_call example and baresip (Debian
// baresip-core), PCMU, each end sending its tone (ours 400 Hz, baresip's
// 1000 Hz). baresip holds us (ctrl_tcp "hold", then "resume" two seconds
// later): we report the far end's hold, what we played while held is below
// 1 % of the call's level, and the call's tone check still passes. We hold
// baresip (--hold 2000): our hold and resume are answered (held here, then
// not), baresip takes both re-INVITEs and stops sending while held (our
// packets received fall short by the held two seconds), and our tone check
// passes.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "support/baresip_peer.hpp"
#include "support/call_program.hpp"
#include "support/peer_programs.hpp"
#include "support/udp_socket.hpp"

namespace tavrin::test {
namespace {

constexpr double kBaresipTone = 1000;

// The level of the hold that ended, from the program's "held" line; none
// without one.
std::optional<double> held_level(const std::string& output, uint64_t& frames) {
  std::smatch match;
  static const std::regex line("held call=1 ms=([0-9]+) frames=([0-9]+) level=([0-9.]+)");
  if (!std::regex_search(output, match, line)) return std::nullopt;
  frames = std::stoull(match[2].str());
  return std::stod(match[3].str());
}

std::vector<std::string> arguments_for(uint16_t sip, const UdpPortBlock& rtp) {
  return {"--listen", "127.0.0.1:" + std::to_string(sip), "--codec", "pcmu", "--tone", "400", "--expect", "1000",
          "--rtp-ports", std::to_string(rtp.first()) + "-" + std::to_string(rtp.last())};
}

TEST(BaresipHold, BaresipHoldsUsAndItsToneStopsUntilItResumes) {
  TAVRIN_REQUIRE_BARESIP();
  BaresipSettings settings;
  settings.tone_hz = kBaresipTone;
  BaresipPeer bob(settings);
  ASSERT_TRUE(bob.ready()) << bob.error();
  const uint16_t our_sip = free_udp_port();
  const UdpPortBlock our_rtp;
  ASSERT_NE(our_sip, 0);
  ASSERT_TRUE(our_rtp.held());
  std::vector<std::string> arguments = arguments_for(our_sip, our_rtp);
  arguments.insert(arguments.end(), {"--answer", "--calls", "1"});
  CallProgram us(TAVRIN_CALL_PROGRAM, arguments);
  ASSERT_TRUE(us.listening()) << us.command() << "\n" << us.output();
  ASSERT_TRUE(bob.command("dial", "sip:alice@127.0.0.1:" + std::to_string(our_sip), 300).ok);
  ASSERT_TRUE(bob.log_has("established", 5000)) << bob.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(bob.command("hold", "", 200).ok) << bob.log();
  EXPECT_TRUE(us.shows("hold call=1 here=0 there=1", 3000)) << us.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_TRUE(bob.command("resume", "", 200).ok) << bob.log();
  EXPECT_TRUE(us.shows("hold call=1 here=0 there=0", 3000)) << us.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(bob.command("hangup", "", 200).ok);
  const std::optional<int> status = us.wait(10000);
  ASSERT_TRUE(status) << us.output();
  bob.stop();
  SCOPED_TRACE(us.command() + "\n" + us.output() + "\n" + bob.log());
  EXPECT_EQ(*status, 0);

  uint64_t frames = 0;
  const std::optional<double> level = held_level(us.output(), frames);
  ASSERT_TRUE(level) << "a held line";
  EXPECT_GE(frames, 50u) << "a second or more measured while held";
  EXPECT_LT(*level, 0.01);
  std::printf("held: %llu frames at %.4f of the call's level\n", static_cast<unsigned long long>(frames), *level);
  const std::vector<CallResult> results = us.results();
  ASSERT_EQ(results.size(), 1u);
  CallResult result = results[0];
  EXPECT_GE(std::stod(result["expect"]), 0.9);
  EXPECT_EQ(result["error"], "none");
}

TEST(BaresipHold, WeHoldBaresipAndResume) {
  TAVRIN_REQUIRE_BARESIP();
  BaresipSettings settings;
  settings.tone_hz = kBaresipTone;
  BaresipPeer bob(settings);
  ASSERT_TRUE(bob.ready()) << bob.error();
  const uint16_t our_sip = free_udp_port();
  const UdpPortBlock our_rtp;
  ASSERT_NE(our_sip, 0);
  ASSERT_TRUE(our_rtp.held());
  std::vector<std::string> arguments = arguments_for(our_sip, our_rtp);
  arguments.insert(arguments.end(), {"--call", "sip:bob@" + bob.sip_address(), "--hold", "2000", "--talk-ms", "5000"});
  CallProgram us(TAVRIN_CALL_PROGRAM, arguments);
  ASSERT_TRUE(us.listening()) << us.command() << "\n" << us.output();
  const std::optional<int> status = us.wait(20000);
  ASSERT_TRUE(status) << us.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bob.stop();
  SCOPED_TRACE(us.command() + "\n" + us.output() + "\n" + bob.log());
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(us.shows("hold call=1 here=1 there=0")) << "baresip answered the hold";
  EXPECT_TRUE(us.shows("hold call=1 here=0 there=0")) << "and the resume";
  // baresip took both offers (its log names no direction); that it honoured
  // the hold shows in what it sent: nothing while held.
  EXPECT_TRUE(bob.log_has("got re-INVITE (SDP Offer)")) << "baresip took the hold";
  uint64_t frames = 0;
  const std::optional<double> level = held_level(us.output(), frames);
  ASSERT_TRUE(level) << "a held line";
  EXPECT_LT(*level, 0.01) << "baresip stops sending while held";
  const std::vector<CallResult> results = us.results();
  ASSERT_EQ(results.size(), 1u);
  CallResult result = results[0];
  EXPECT_GE(std::stod(result["expect"]), 0.9);
  EXPECT_EQ(result["error"], "none");
  // Held for two seconds of a five-second call: about 100 of baresip's 250
  // packets are missing from what we received.
  const uint64_t received = std::stoull(result["received"]);
  EXPECT_GE(received, 120u);
  EXPECT_LE(received, 180u);
  EXPECT_GE(frames, 50u);
}

}  // namespace
}  // namespace tavrin::test
