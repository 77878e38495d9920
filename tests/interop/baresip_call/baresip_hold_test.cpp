// Hold and resume between the tavrin_call example and baresip (Debian
// baresip-core), PCMU, each end sending its tone (ours 400 Hz, baresip's
// 1000 Hz). baresip holds us (ctrl_tcp "hold", then "resume" two seconds
// later): we report the far end's hold, what we played while held is below
// 1 % of the call's level, and the call's tone check still passes. We hold
// baresip (--hold 2000): our hold and resume are answered (held here, then
// not), baresip takes both re-INVITEs and stops sending while held (our
// packets received fall short by the held two seconds), and our tone check
// passes. A codec change (--change-codec opus): baresip offers PCMU and
// Opus, we call with PCMU first and re-offer Opus alone 1.5 s into the call;
// baresip's answer moves both streams to Opus, our tone check over the
// frames played after the change passes, and the Opus we sent after it, as
// tshark captured it and libopus decodes it, holds our tone (baresip 1.0's
// recording stops when the decoder's rate changes).
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "support/baresip_peer.hpp"
#include "support/call_checks.hpp"
#include "support/call_program.hpp"
#include "support/loopback_capture.hpp"
#include "support/peer_programs.hpp"
#include "support/rtp_capture_report.hpp"
#include "support/rtp_streams.hpp"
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

// The Opus packets (payload type `payload`) among RTP datagrams, decoded by
// libopus at 48000 Hz, one after another.
std::vector<int16_t> decoded_opus(const std::vector<std::vector<uint8_t>>& datagrams, uint8_t payload,
                                  size_t& packets) {
  std::vector<int16_t> audio;
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  if (decoder == nullptr) return audio;
  std::vector<int16_t> frame(5760);
  for (const std::vector<uint8_t>& datagram : datagrams) {
    // A fixed header, no CSRC and no extension, as both ends send here.
    if (datagram.size() <= 12 || (datagram[0] & 0xc0) != 0x80 || (datagram[1] & 0x7f) != payload) continue;
    const int n = opus_decode(decoder, datagram.data() + 12, static_cast<opus_int32>(datagram.size() - 12),
                              frame.data(), static_cast<int>(frame.size()), 0);
    if (n <= 0) continue;
    ++packets;
    audio.insert(audio.end(), frame.begin(), frame.begin() + n);
  }
  opus_decoder_destroy(decoder);
  return audio;
}

// Runs 5 s: PCMU for 1.5 s, then Opus after our re-offer. tshark captures
// the media; what we sent as Opus is decoded by libopus.
TEST(BaresipHold, CodecChangeFromPcmuToOpusKeepsAudioBothWays) {
  TAVRIN_REQUIRE_BARESIP();
  TAVRIN_REQUIRE_PROGRAM("tshark", "tshark");
  BaresipSettings settings;
  settings.tone_hz = kBaresipTone;
  settings.account_parameters = "audio_codecs=pcmu,opus/48000/1";
  // baresip resamples its 8000 Hz tone for Opus.
  settings.source_rate = 8000;
  BaresipPeer bob(settings);
  ASSERT_TRUE(bob.ready()) << bob.error();
  const uint16_t our_sip = free_udp_port();
  const UdpPortBlock our_block;
  ASSERT_NE(our_sip, 0);
  ASSERT_TRUE(our_block.held());
  const PortRange our_rtp{our_block.first(), our_block.last()};
  const PortRange bob_rtp{bob.rtp_min(), bob.rtp_max()};
  RunDirectory directory("tavrin-codec-change");
  LoopbackCapture capture(directory, "udp and (" + our_rtp.filter() + " or " + bob_rtp.filter() + ")");
  ASSERT_TRUE(capture.capturing()) << capture.errors();
  std::vector<std::string> arguments = arguments_for(our_sip, our_block);
  arguments.insert(arguments.end(),
                   {"--call", "sip:bob@" + bob.sip_address(), "--change-codec", "opus@1500", "--talk-ms", "5000"});
  CallProgram us(TAVRIN_CALL_PROGRAM, arguments);
  ASSERT_TRUE(us.listening()) << us.command() << "\n" << us.output();
  const std::optional<int> status = us.wait(20000);
  ASSERT_TRUE(status) << us.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  capture.stop();
  bob.stop();
  SCOPED_TRACE(us.command() + "\n" + us.output() + "\n" + bob.log());
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(us.shows("media call=1 codec=PCMU/8000")) << "the call began with PCMU";
  EXPECT_TRUE(us.shows("changed call=1 codec=opus/48000")) << "baresip took the Opus offer";
  EXPECT_TRUE(bob.log_has("got re-INVITE (SDP Offer)"));
  EXPECT_TRUE(bob.log_has("Set audio decoder: opus 48000Hz 1ch"));

  // Baresip to us after the change: 3.5 s less the settling, 20 ms frames.
  std::smatch match;
  static const std::regex after("after_change call=1 frames=([0-9]+) expect=([0-9.]+)");
  const std::string output = us.output();
  ASSERT_TRUE(std::regex_search(output, match, after)) << "an after_change line";
  EXPECT_GE(std::stoull(match[1].str()), 120u);
  EXPECT_GE(std::stod(match[2].str()), 0.9) << "baresip's tone crosses Opus";
  const std::vector<CallResult> results = us.results();
  ASSERT_EQ(results.size(), 1u);
  CallResult result = results[0];
  EXPECT_EQ(result["codec"], "opus/48000");
  EXPECT_GE(std::stod(result["expect"]), 0.9);
  EXPECT_EQ(result["error"], "none");

  // Us to baresip after the change: our stream, as tshark saw it reach
  // baresip's port, carries Opus that libopus decodes to our tone. Opus
  // takes the first dynamic number of our offer, 96.
  std::string all;
  const std::vector<RtpStreamRow> rows = rtp_streams(capture.file(), &all);
  std::optional<RtpStreamRow> ours;
  for (const RtpStreamRow& row : rows) {
    if (our_rtp.holds(port_of(row.source)) && bob_rtp.holds(port_of(row.destination))) ours = row;
  }
  ASSERT_TRUE(ours) << all;
  // tshark names Opus at 96 by its number: it saw no description of it.
  EXPECT_EQ(ours->payload, "g711U, RTPType-96");
  EXPECT_EQ(ours->lost, 0);
  size_t packets = 0;
  const std::vector<int16_t> heard =
      decoded_opus(udp_payloads(capture.file(), port_of(ours->source), port_of(ours->destination)), 96, packets);
  EXPECT_GE(packets, 150u) << all;
  expect_tone(tone_heard(heard, 48000, 400, kBaresipTone), 48000, "our Opus after the change");
}

}  // namespace
}  // namespace tavrin::test
