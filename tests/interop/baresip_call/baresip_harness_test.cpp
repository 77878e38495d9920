// The baresip harness proved on baresip itself, before any call of ours
// relies on it: one baresip dials another over loopback through ctrl_tcp,
// the callee answers by itself, each plays its own tone (1000 Hz and 400 Hz)
// for about 2.5 s and records what it decodes. The tone check on both
// recordings, tshark's reading of the capture (two streams, nothing lost)
// and, for SDES, libsrtp2 reading the caller's stream with the caller's
// a=crypto key, are the checks the calls with tavrin_call make too.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "srtp_capture_check.hpp"
#include "support/baresip_peer.hpp"
#include "support/call_checks.hpp"
#include "support/loopback_capture.hpp"
#include "support/peer_programs.hpp"

namespace tavrin::test {
namespace {

struct HarnessCase {
  const char* name;
  const char* account;  // account parameters of both ends
  uint32_t rate;        // of the tone files and recordings
  const char* payload;  // tshark's name of the payload type
  bool sdes;
};

BaresipSettings settings(const char* user, const char* account, double hz, uint32_t rate) {
  BaresipSettings settings;
  settings.user = user;
  settings.account_parameters = account;
  settings.tone_hz = hz;
  settings.tone_rate = rate;
  return settings;
}

void PrintTo(const HarnessCase& c, std::ostream* out) { *out << c.name; }

class BaresipHarness : public testing::TestWithParam<HarnessCase> {};

TEST_P(BaresipHarness, TwoBaresipsHearEachOther) {
  TAVRIN_REQUIRE_BARESIP();
  TAVRIN_REQUIRE_PROGRAM("tshark", "tshark");
  const HarnessCase& c = GetParam();
  BaresipPeer bob(settings("bob", c.account, 1000, c.rate));
  BaresipPeer alice(settings("alice", c.account, 400, c.rate));
  ASSERT_TRUE(bob.ready()) << bob.error();
  ASSERT_TRUE(alice.ready()) << alice.error();
  const PortRange bob_rtp{bob.rtp_min(), bob.rtp_max()}, alice_rtp{alice.rtp_min(), alice.rtp_max()};
  const RunDirectory directory("tavrin-baresip-capture");
  LoopbackCapture capture(directory, "udp and (port " + bob.sip_address().substr(10) + " or port " +
                                         alice.sip_address().substr(10) + " or " + bob_rtp.filter() + " or " +
                                         alice_rtp.filter() + ")");
  ASSERT_TRUE(capture.capturing()) << capture.errors();

  const BaresipReply dialled = alice.command("dial", "sip:bob@" + bob.sip_address(), 2500);
  EXPECT_TRUE(dialled.ok) << dialled.text;
  EXPECT_NE(dialled.text.find("CALL_ESTABLISHED"), std::string::npos) << dialled.text << alice.log();
  const BaresipReply hung_up = alice.command("hangup", "", 300);
  EXPECT_TRUE(hung_up.ok) << hung_up.text;
  EXPECT_TRUE(bob.log_has("terminated", 2000) || bob.log_has("closed", 0)) << bob.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  capture.stop();
  bob.stop();
  alice.stop();

  const auto bob_heard = bob.recorded("dec"), alice_heard = alice.recorded("dec");
  ASSERT_TRUE(bob_heard && alice_heard) << bob.log() << alice.log();
  EXPECT_EQ(bob_heard->rate, c.rate);
  expect_tone(tone_heard(bob_heard->samples, bob_heard->rate, 400, 1000), bob_heard->rate, "bob hears alice");
  expect_tone(tone_heard(alice_heard->samples, alice_heard->rate, 1000, 400), alice_heard->rate, "alice hears bob");
  const auto [from_alice, from_bob] = expect_two_streams(capture.file(), alice_rtp, bob_rtp, c.payload);

  if (!c.sdes) return;
  // alice's stream is not plain µ-law of her tone, and libsrtp2 keyed from
  // her a=crypto line reads every packet of it back to her tone.
  const SdpMediaSeen* offer = nullptr;
  const std::vector<SdpMediaSeen> media = sdp_media(capture.file());
  for (const SdpMediaSeen& seen : media) {
    if (seen.sip_source_port == std::stoi(alice.sip_address().substr(10))) offer = &seen;
  }
  ASSERT_NE(offer, nullptr);
  EXPECT_TRUE(offer->media.find("RTP/SAVP") != std::string::npos) << offer->media;
  const SrtpReading reading = read_srtp(udp_payloads(capture.file(), port_of(from_alice.source), port_of(from_alice.destination)),
                                        offer->crypto.at(0).suite, offer->crypto.at(0).master);
  EXPECT_EQ(reading.packets, from_alice.packets);
  EXPECT_EQ(reading.decrypted, reading.packets);
  EXPECT_LT(tone_share(reading.as_sent, 400, 8000), 0.1) << "the captured payloads are not the plain tone";
  const ToneHeard decrypted = tone_heard(reading.as_decrypted, 8000, 400, 1000);
  expect_tone(decrypted, 8000, "alice's SRTP decrypted by libsrtp2");
}

const HarnessCase kHarnessCases[] = {
    {"Pcmu", "audio_codecs=pcmu", 8000, "g711U", false},
    {"PcmuSdes", "audio_codecs=pcmu;mediaenc=srtp-mand", 8000, "g711U", true},
    {"Opus", "audio_codecs=opus/48000/1", 48000, "opus", false},
};
INSTANTIATE_TEST_SUITE_P(BaresipCall, BaresipHarness, testing::ValuesIn(kHarnessCases),
                         [](const testing::TestParamInfo<HarnessCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::test
