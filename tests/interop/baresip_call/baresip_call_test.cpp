// The tavrin_call example against baresip (Debian baresip-core), one table
// of calls: we call baresip or baresip calls us, directly or through
// kamailio (registrar and record-routing, authenticating proxy), with PCMU or
// Opus, plain or keyed by SDES (baresip's mediaenc=srtp-mand, RTP/SAVP, and
// its best-effort mediaenc=srtp, RTP/AVP with a=crypto). Each end sends its
// tone (ours 400 Hz, baresip's aufile 1000 Hz) for 2.5 s (6 s where the
// sender reports of both ends are read: baresip sends one every 5 s), one
// end hangs up. Checked: our result line (the tone check on what we played,
// the codec, the encryption, who ended the call, no error); baresip's
// recording of what it decoded, by the same tone check; tshark's reading of
// a capture on lo (two streams, one each way, nothing lost, no sequence
// errors, mean jitter under 10 ms; sender reports); on SDES calls, libsrtp2
// keyed from our a=crypto line reading our captured stream.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kamailio_peer.hpp"
#include "srtp_capture_check.hpp"
#include "support/baresip_peer.hpp"
#include "support/call_checks.hpp"
#include "support/call_program.hpp"
#include "support/loopback_capture.hpp"
#include "support/peer_programs.hpp"
#include "support/udp_socket.hpp"

namespace tavrin::test {
namespace {

enum class Caller { Us, Baresip };
enum class Route { Direct, Kamailio };
enum class Ender { Us, Baresip };

struct CallCase {
  const char* name;
  Caller caller;
  Route route;
  const char* codec;       // tavrin_call --codec
  const char* srtp;        // tavrin_call --srtp
  const char* account;     // baresip's account parameters
  uint32_t rate;           // baresip's codec rate (its tone file and recording)
  const char* payload;     // tshark's name of the payload type
  const char* encryption;  // our result line's encryption
  Ender ender;
  int talk_ms;
  bool sender_reports;
};

constexpr double kOurTone = 400, kBaresipTone = 1000;

// SDES: baresip offers AES_CM_128_HMAC_SHA1_80 alone; offered ours, it takes
// the first it knows, AEAD_AES_256_GCM.
const CallCase kCases[] = {
    {"WeCallPcmu", Caller::Us, Route::Direct, "pcmu", "none", "audio_codecs=pcmu", 8000, "g711U", "none", Ender::Us,
     6000, true},
    {"BaresipCallsPcmu", Caller::Baresip, Route::Direct, "pcmu", "none", "audio_codecs=pcmu", 8000, "g711U", "none",
     Ender::Baresip, 6000, true},
    {"WeCallPcmuBaresipHangsUp", Caller::Us, Route::Direct, "pcmu", "none", "audio_codecs=pcmu", 8000, "g711U",
     "none", Ender::Baresip, 2500, false},
    {"BaresipCallsPcmuWeHangUp", Caller::Baresip, Route::Direct, "pcmu", "none", "audio_codecs=pcmu", 8000, "g711U",
     "none", Ender::Us, 2500, false},
    {"WeCallOpus", Caller::Us, Route::Direct, "opus", "none", "audio_codecs=opus/48000/1", 48000, "opus", "none",
     Ender::Us, 2500, false},
    {"BaresipCallsOpus", Caller::Baresip, Route::Direct, "opus", "none", "audio_codecs=opus/48000/1", 48000, "opus",
     "none", Ender::Baresip, 2500, false},
    {"WeCallPcmuSdes", Caller::Us, Route::Direct, "pcmu", "sdes", "audio_codecs=pcmu;mediaenc=srtp-mand", 8000,
     "g711U", "AEAD_AES_256_GCM", Ender::Us, 2500, false},
    {"BaresipCallsPcmuSdes", Caller::Baresip, Route::Direct, "pcmu", "sdes", "audio_codecs=pcmu;mediaenc=srtp-mand",
     8000, "g711U", "AES_CM_128_HMAC_SHA1_80", Ender::Baresip, 2500, false},
    {"BaresipCallsPcmuBestEffortSdes", Caller::Baresip, Route::Direct, "pcmu", "sdes-optional",
     "audio_codecs=pcmu;mediaenc=srtp", 8000, "g711U", "AES_CM_128_HMAC_SHA1_80", Ender::Baresip, 2500, false},
    {"WeCallOpusSdes", Caller::Us, Route::Direct, "opus", "sdes", "audio_codecs=opus/48000/1;mediaenc=srtp-mand",
     48000, "opus", "AEAD_AES_256_GCM", Ender::Us, 2500, false},
    {"WeCallPcmuThroughKamailio", Caller::Us, Route::Kamailio, "pcmu", "none", "audio_codecs=pcmu", 8000, "g711U",
     "none", Ender::Us, 2500, false},
    {"BaresipCallsPcmuThroughKamailio", Caller::Baresip, Route::Kamailio, "pcmu", "none", "audio_codecs=pcmu", 8000,
     "g711U", "none", Ender::Baresip, 2500, false},
    {"WeCallOpusSdesThroughKamailio", Caller::Us, Route::Kamailio, "opus", "sdes",
     "audio_codecs=opus/48000/1;mediaenc=srtp-mand", 48000, "opus", "AEAD_AES_256_GCM", Ender::Us, 2500,
     false},
    {"BaresipCallsPcmuSdesThroughKamailio", Caller::Baresip, Route::Kamailio, "pcmu", "sdes",
     "audio_codecs=pcmu;mediaenc=srtp-mand", 8000, "g711U", "AES_CM_128_HMAC_SHA1_80", Ender::Us, 2500, false},
};

void PrintTo(const CallCase& c, std::ostream* out) { *out << c.name; }

class BaresipCall : public testing::TestWithParam<CallCase> {};

uint16_t port_number(const std::string& address) { return port_of(address); }

TEST_P(BaresipCall, BothEndsHearEachOther) {
  TAVRIN_REQUIRE_BARESIP();
  TAVRIN_REQUIRE_PROGRAM("tshark", "tshark");
  const CallCase& c = GetParam();
  const bool through_kamailio = c.route == Route::Kamailio;
  if (through_kamailio) TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  std::optional<KamailioPeer> kamailio;
  if (through_kamailio) {
    kamailio.emplace(std::vector<std::string>{"WITH_CALLS", "WITH_CALL_AUTH"});
    ASSERT_TRUE(kamailio->running() && kamailio->error().empty()) << kamailio->error();
  }

  BaresipSettings settings;
  settings.account_parameters = c.account;
  settings.tone_hz = kBaresipTone;
  settings.tone_rate = c.rate;
  if (through_kamailio) {
    settings.registrar = kamailio->address().to_string();
    settings.domain = "sip.test";
    settings.password = "bobpw";
  }
  BaresipPeer bob(settings);
  ASSERT_TRUE(bob.ready()) << bob.error();

  const uint16_t our_sip = free_udp_port();
  const UdpPortBlock our_block;
  ASSERT_NE(our_sip, 0);
  ASSERT_TRUE(our_block.held());
  const PortRange our_rtp{our_block.first(), our_block.last()};
  const PortRange bob_rtp{bob.rtp_min(), bob.rtp_max()};
  std::string filter = "udp and (port " + std::to_string(our_sip) + " or port " +
                       std::to_string(port_number(bob.sip_address())) + " or " + our_rtp.filter() + " or " +
                       bob_rtp.filter();
  if (through_kamailio) filter += " or port " + std::to_string(kamailio->address().port);
  const RunDirectory directory("tavrin-baresip-call");
  LoopbackCapture capture(directory, filter + ")");
  ASSERT_TRUE(capture.capturing()) << capture.errors();

  std::vector<std::string> arguments = {"--listen", "127.0.0.1:" + std::to_string(our_sip), "--codec", c.codec,
                                        "--srtp", c.srtp, "--tone", "400", "--expect", "1000", "--rtp-ports",
                                        std::to_string(our_rtp.min) + "-" + std::to_string(our_rtp.max),
                                        "--talk-ms", c.ender == Ender::Us ? std::to_string(c.talk_ms) : "0"};
  if (through_kamailio) {
    for (const char* argument : {"--register", "--server", "", "--domain", "sip.test", "--user", "alice"}) {
      arguments.push_back(argument);
    }
    arguments[arguments.size() - 5] = kamailio->address().to_string();
  }
  const std::string bob_uri = through_kamailio ? "sip:bob@sip.test" : "sip:bob@" + bob.sip_address();
  const std::string our_uri = through_kamailio ? "sip:alice@sip.test" : "sip:alice@127.0.0.1:" + std::to_string(our_sip);
  if (c.caller == Caller::Us) {
    arguments.insert(arguments.end(), {"--call", bob_uri});
  } else {
    arguments.insert(arguments.end(), {"--answer", "--calls", "1"});
  }
  CallProgram us(TAVRIN_CALL_PROGRAM, arguments, through_kamailio ? "alicepw" : "");
  ASSERT_TRUE(us.listening()) << us.command() << "\n" << us.output();
  if (through_kamailio && c.caller == Caller::Baresip) {
    ASSERT_TRUE(us.printed("registered", 5000)) << "registered\n" << us.output() << kamailio->log_tail();
  }
  if (c.caller == Caller::Baresip) {
    const BaresipReply dialled = bob.command("dial", our_uri, 300);
    ASSERT_TRUE(dialled.ok) << dialled.text;
  }
  if (c.ender == Ender::Baresip) {
    ASSERT_TRUE(bob.log_has("Call established", 5000) || bob.log_has("established", 0)) << bob.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(c.talk_ms));
    const BaresipReply hung_up = bob.command("hangup", "", 200);
    EXPECT_TRUE(hung_up.ok) << hung_up.text;
  }
  const std::optional<int> status = us.wait(c.talk_ms + 15000);
  ASSERT_TRUE(status) << us.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  capture.stop();
  bob.stop();
  SCOPED_TRACE(us.command() + "\n" + us.output());
  EXPECT_EQ(*status, 0);

  // Our end: the one call's line.
  const std::vector<CallResult> results = us.results();
  ASSERT_EQ(results.size(), 1u);
  CallResult result = results[0];
  std::printf("%s\n", us.output().substr(us.output().find("result ")).c_str());
  EXPECT_EQ(result["codec"], std::string(c.codec) == "opus" ? "opus/48000" : "PCMU/8000");
  EXPECT_EQ(result["encryption"], c.encryption);
  EXPECT_GE(std::stod(result["expect"]), 0.9);
  EXPECT_LT(std::stod(result["own"]), 0.01);
  EXPECT_EQ(result["ended"], c.ender == Ender::Us ? "local" : "remote");
  EXPECT_EQ(result["error"], "none");
  EXPECT_EQ(result["lost"], "0");
  // baresip's end: what it decoded holds our tone.
  const std::optional<WavAudio> heard = bob.recorded("dec");
  ASSERT_TRUE(heard) << bob.log();
  EXPECT_EQ(heard->rate, c.rate);
  expect_tone(tone_heard(heard->samples, heard->rate, kOurTone, kBaresipTone), heard->rate, "baresip hears us");
  if (c.ender == Ender::Us) {
    EXPECT_TRUE(bob.log_has("terminated")) << bob.log();
  }

  // The capture.
  const auto [ours, theirs] = expect_two_streams(capture.file(), our_rtp, bob_rtp, c.payload);
  EXPECT_EQ(std::to_string(ours.packets), result["sent"]);
  if (c.sender_reports) {
    const std::vector<SenderReport> reports = sender_reports(capture.file());
    const std::vector<SenderReport> our_reports = reports_from(reports, our_rtp);
    const std::vector<SenderReport> their_reports = reports_from(reports, bob_rtp);
    EXPECT_FALSE(their_reports.empty()) << "baresip's sender reports";
    ASSERT_FALSE(our_reports.empty()) << "our sender reports";
    const SenderReport& last = our_reports.back();
    EXPECT_EQ(last.sender_ssrc, ours.ssrc);
    ASSERT_EQ(last.reported_ssrcs.size(), 1u);
    EXPECT_EQ(last.reported_ssrcs[0], theirs.ssrc);
    EXPECT_EQ(last.fractions_lost.at(0), 0u);
    EXPECT_EQ(last.cumulative_lost.at(0), 0);
    // Within one report interval (at most 5 s, 250 packets) of what our statistics say.
    const uint64_t sent = std::stoull(result["sent"]);
    EXPECT_LE(last.packet_count, sent);
    EXPECT_LE(sent - last.packet_count, 250u);
    std::printf("sender reports: ours %zu (last count %llu of %llu sent), baresip's %zu\n", our_reports.size(),
                static_cast<unsigned long long>(last.packet_count), static_cast<unsigned long long>(sent),
                their_reports.size());
  }
  if (std::string(c.encryption) == "none") return;
  // Our stream is SRTP: keyed from our own a=crypto line, libsrtp2 reads
  // every packet; the captured payloads are not the plain µ-law of our tone.
  const SdpMediaSeen* our_description = nullptr;
  const std::vector<SdpMediaSeen> media = sdp_media(capture.file());
  for (const SdpMediaSeen& seen : media) {
    if (seen.sip_source_port == our_sip) our_description = &seen;
  }
  ASSERT_NE(our_description, nullptr);
  const SdpMediaSeen::Crypto* key = nullptr;
  for (const SdpMediaSeen::Crypto& line : our_description->crypto) {
    if (line.suite == c.encryption) key = &line;
  }
  ASSERT_NE(key, nullptr) << our_description->media;
  const SrtpReading reading = read_srtp(udp_payloads(capture.file(), port_of(ours.source), port_of(ours.destination)), key->suite,
                                        key->master);
  EXPECT_EQ(reading.packets, ours.packets);
  EXPECT_EQ(reading.decrypted, reading.packets);
  if (std::string(c.codec) == "pcmu") {
    EXPECT_LT(tone_share(reading.as_sent, kOurTone, 8000), 0.1) << "the captured payloads are not the plain tone";
    expect_tone(tone_heard(reading.as_decrypted, 8000, kOurTone, kBaresipTone), 8000, "our SRTP read by libsrtp2");
  }
  std::printf("libsrtp2 read %zu of %zu captured packets\n", reading.decrypted, reading.packets);
}

INSTANTIATE_TEST_SUITE_P(Table, BaresipCall, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

// baresip's best-effort SDES offer (RTP/AVP with a=crypto) to a phone that
// requires SRTP: refused with 488, and our end reports the refusal.
TEST(BaresipCall, BestEffortSdesOfferIsRefusedWhereSrtpIsRequired) {
  TAVRIN_REQUIRE_BARESIP();
  BaresipSettings settings;
  settings.account_parameters = "audio_codecs=pcmu;mediaenc=srtp";
  BaresipPeer bob(settings);
  ASSERT_TRUE(bob.ready()) << bob.error();
  CallProgram us(TAVRIN_CALL_PROGRAM, {"--answer", "--calls", "1", "--srtp", "sdes", "--tone", "400"});
  const std::optional<std::string> address = us.listening();
  ASSERT_TRUE(address) << us.output();
  const BaresipReply dialled = bob.command("dial", "sip:alice@" + *address, 1500);
  EXPECT_TRUE(dialled.ok) << dialled.text;
  EXPECT_NE(dialled.text.find("488"), std::string::npos) << dialled.text;
  ASSERT_TRUE(us.wait(5000)) << us.output();
  const std::vector<CallResult> results = us.results();
  ASSERT_EQ(results.size(), 1u) << us.output();
  CallResult result = results[0];
  EXPECT_EQ(result["encryption"], "none") << us.output();
  EXPECT_EQ(result["sent"], "0");
  EXPECT_NE(result["error"], "none");
  EXPECT_TRUE(us.shows("status=488")) << us.output();
}

}  // namespace
}  // namespace tavrin::test
