// One call between the tavrin_call example and baresip, as the baresip call
// suites run it: kamailio when the call goes through it (registrar and
// record-routing, authenticating proxy), baresip sending its 1000 Hz tone,
// tshark capturing every port of the call on lo, tavrin_call sending 400 Hz
// and checking that it hears 1000 Hz; one end hangs up after the case's talk
// time. Then the checks every call shares: our result line, baresip's
// recording of what it decoded, and tshark's two RTP streams.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kamailio_peer.hpp"
#include "support/baresip_peer.hpp"
#include "support/call_checks.hpp"
#include "support/call_program.hpp"
#include "support/loopback_capture.hpp"
#include "support/peer_programs.hpp"
#include "support/udp_socket.hpp"

namespace tavrin::test {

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

inline void PrintTo(const CallCase& c, std::ostream* out) { *out << c.name; }

constexpr double kOurTone = 400, kBaresipTone = 1000;

class BaresipCallRun {
 public:
  // Runs the call to its end (fatal failures on the way: check
  // HasFatalFailure()); the peers are stopped, their files kept.
  void run(const CallCase& c) {
    TAVRIN_REQUIRE_BARESIP();
    TAVRIN_REQUIRE_PROGRAM("tshark", "tshark");
    const bool through_kamailio = c.route == Route::Kamailio;
    if (through_kamailio) TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
    if (through_kamailio) {
      kamailio.emplace(std::vector<std::string>{"WITH_CALLS", "WITH_CALL_AUTH"});
      ASSERT_TRUE(kamailio->running() && kamailio->error().empty()) << kamailio->error();
    }

    BaresipSettings settings;
    settings.account_parameters = c.account;
    settings.tone_hz = kBaresipTone;
    settings.tone_rate = c.rate;
    // A DTLS-SRTP call of ours asks for RTCP on the RTP port, and a call's
    // ICE agent has that one component.
    settings.rtcp_mux = std::string(c.srtp) == "dtls" || ice;
    settings.host = host;
    settings.ice = ice;
    if (through_kamailio) {
      settings.registrar = kamailio->address().to_string();
      settings.domain = "sip.test";
      settings.password = "bobpw";
    }
    bob = std::make_unique<BaresipPeer>(settings);
    ASSERT_TRUE(bob->ready()) << bob->error();

    our_sip = free_udp_port();
    ASSERT_NE(our_sip, 0);
    ASSERT_TRUE(our_block.held());
    our_rtp = {our_block.first(), our_block.last()};
    bob_rtp = {bob->rtp_min(), bob->rtp_max()};
    std::string filter = "udp and (port " + std::to_string(our_sip) + " or port " +
                         std::to_string(port_of(bob->sip_address())) + " or " + our_rtp.filter() + " or " +
                         bob_rtp.filter();
    if (through_kamailio) filter += " or port " + std::to_string(kamailio->address().port);
    capture = std::make_unique<LoopbackCapture>(directory, filter + ")");
    ASSERT_TRUE(capture->capturing()) << capture->errors();

    std::vector<std::string> arguments = {"--listen", host + ":" + std::to_string(our_sip), "--codec", c.codec,
                                          "--srtp", c.srtp, "--tone", "400", "--expect", "1000", "--rtp-ports",
                                          std::to_string(our_rtp.min) + "-" + std::to_string(our_rtp.max),
                                          "--talk-ms", c.ender == Ender::Us ? std::to_string(c.talk_ms) : "0"};
    if (ice) arguments.insert(arguments.end(), {"--ice", "full"});
    if (through_kamailio) {
      arguments.insert(arguments.end(), {"--register", "--server", kamailio->address().to_string(), "--domain",
                                         "sip.test", "--user", "alice"});
    }
    const std::string bob_uri = through_kamailio ? "sip:bob@sip.test" : "sip:bob@" + bob->sip_address();
    const std::string our_uri =
        through_kamailio ? "sip:alice@sip.test" : "sip:alice@" + host + ":" + std::to_string(our_sip);
    if (c.caller == Caller::Us) {
      arguments.insert(arguments.end(), {"--call", bob_uri});
    } else {
      arguments.insert(arguments.end(), {"--answer", "--calls", "1"});
    }
    us = std::make_unique<CallProgram>(TAVRIN_CALL_PROGRAM, arguments, through_kamailio ? "alicepw" : "");
    ASSERT_TRUE(us->listening()) << us->command() << "\n" << us->output();
    if (through_kamailio && c.caller == Caller::Baresip) {
      ASSERT_TRUE(us->printed("registered", 5000)) << "registered\n" << us->output() << kamailio->log_tail();
    }
    if (c.caller == Caller::Baresip) {
      const BaresipReply dialled = bob->command("dial", our_uri, 300);
      ASSERT_TRUE(dialled.ok) << dialled.text;
    }
    if (c.ender == Ender::Baresip) {
      ASSERT_TRUE(bob->log_has("Call established", 5000) || bob->log_has("established", 0)) << bob->log();
      std::this_thread::sleep_for(std::chrono::milliseconds(c.talk_ms));
      const BaresipReply hung_up = bob->command("hangup", "", 200);
      EXPECT_TRUE(hung_up.ok) << hung_up.text;
    }
    status = us->wait(c.talk_ms + 15000);
    ASSERT_TRUE(status) << us->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    capture->stop();
    bob->stop();
  }

  // The checks every call shares; answers our result line and tshark's
  // streams from us and from baresip.
  struct Checked {
    CallResult result;
    RtpStreamRow ours, theirs;
  };
  Checked check(const CallCase& c) const {
    Checked checked;
    EXPECT_EQ(*status, 0);
    // Our end: the one call's line.
    const std::vector<CallResult> results = us->results();
    EXPECT_EQ(results.size(), 1u);
    if (results.size() != 1) return checked;
    CallResult result = results[0];
    std::printf("%s\n", us->output().substr(us->output().find("result ")).c_str());
    EXPECT_EQ(result["codec"], std::string(c.codec) == "opus" ? "opus/48000" : "PCMU/8000");
    EXPECT_EQ(result["encryption"], c.encryption);
    EXPECT_GE(std::stod(result["expect"]), 0.9);
    EXPECT_LT(std::stod(result["own"]), 0.01);
    EXPECT_EQ(result["ended"], c.ender == Ender::Us ? "local" : "remote");
    EXPECT_EQ(result["error"], "none");
    EXPECT_EQ(result["lost"], "0");
    // baresip's end: what it decoded holds our tone.
    const std::optional<WavAudio> heard = bob->recorded("dec");
    EXPECT_TRUE(heard) << bob->log();
    if (heard) {
      EXPECT_EQ(heard->rate, c.rate);
      expect_tone(tone_heard(heard->samples, heard->rate, kOurTone, kBaresipTone), heard->rate, "baresip hears us");
    }
    if (c.ender == Ender::Us) {
      EXPECT_TRUE(bob->log_has("terminated")) << bob->log();
    }
    // The capture.
    std::tie(checked.ours, checked.theirs) = expect_two_streams(capture->file(), our_rtp, bob_rtp, c.payload);
    EXPECT_EQ(std::to_string(checked.ours.packets), result["sent"]);
    checked.result = result;
    return checked;
  }

  // The address both ends use (SIP and media), and whether both run ICE:
  // set before run().
  std::string host = "127.0.0.1";
  bool ice = false;

  std::optional<KamailioPeer> kamailio;
  std::unique_ptr<BaresipPeer> bob;
  uint16_t our_sip = 0;
  UdpPortBlock our_block;
  PortRange our_rtp, bob_rtp;
  RunDirectory directory{"tavrin-baresip-call"};
  std::unique_ptr<LoopbackCapture> capture;
  std::unique_ptr<CallProgram> us;
  std::optional<int> status;
};

}  // namespace tavrin::test
