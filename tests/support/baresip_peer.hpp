// BaresipPeer: a baresip (Debian package baresip-core) user agent started for
// one test, in a configuration directory of its own with free loopback ports
// (SIP, its ctrl_tcp control port, an RTP range), a WAV tone as its audio
// source (aufile) and sndfile recording what it sends and decodes; commanded
// over ctrl_tcp (netstrings of JSON) and stopped by its process id.
//
// libre's DNS client binds wildcard sockets that no setting moves: the
// tests run it only inside a network namespace holding loopback alone
// (TAVRIN_REQUIRE_BARESIP below skips or fails the test elsewhere).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/peer_programs.hpp"
#include "support/run_directory.hpp"
#include "support/udp_socket.hpp"
#include "support/wav_file.hpp"

namespace tavrin::test {

struct BaresipSettings {
  std::string user = "bob";
  // Appended to the account line: "audio_codecs=pcmu", ";mediaenc=srtp-mand", ...
  std::string account_parameters = "audio_codecs=pcmu";
  // The tone aufile plays, and the file's rate (the codec's: 8000 for
  // G.711, 48000 for Opus); the file outlasts any call of the tests.
  double tone_hz = 1000;
  uint32_t tone_rate = 8000;
  uint32_t tone_seconds = 30;
  // The rate baresip opens its source at whatever the codec's (0: the
  // codec's); with it baresip resamples the tone for the codec, so that one
  // call may change between codecs of different rates.
  uint32_t source_rate = 0;
  // Whether it offers and accepts RTCP on the RTP port (RFC 5761), which a
  // DTLS-SRTP call of ours asks for.
  bool rtcp_mux = false;
  // With a registrar: registers user@domain through it with this password.
  std::string registrar;  // "127.0.0.1:PORT", empty for none
  std::string domain;
  std::string password;
  // The address it listens, sends media and names itself at. baresip 1.0's
  // ICE gathers no candidate on 127.x, so an ICE call gives it another
  // address of lo.
  std::string host = "127.0.0.1";
  // Whether it loads its ICE module (the account then asks for it with
  // ";medianat=ice").
  bool ice = false;
};

struct BaresipReply {
  bool ok = false;
  std::string text;  // every netstring that arrived, one per line
};

class BaresipPeer {
 public:
  // Whether this network namespace holds no interface but loopback, the
  // only place a baresip may run.
  static bool only_loopback_network();

  explicit BaresipPeer(const BaresipSettings& settings);
  ~BaresipPeer() { stop(); }
  BaresipPeer(const BaresipPeer&) = delete;
  BaresipPeer& operator=(const BaresipPeer&) = delete;

  // Whether it runs, listens and (with a registrar) registered; `error()` says why not.
  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // "127.0.0.1:PORT", where it takes SIP.
  std::string sip_address() const;
  // The RTP ports it may use ("MIN-MAX" in its configuration), for a capture filter.
  uint16_t rtp_min() const { return rtp_->first(); }
  uint16_t rtp_max() const { return rtp_->last(); }
  // One ctrl_tcp command ("dial", "hangup", ...) and what arrives within `wait_ms`.
  BaresipReply command(const std::string& name, const std::string& parameters = "", int wait_ms = 300) const;
  // The events its ctrl_tcp connection and log showed so far: its log.
  std::string log() const;
  // Whether the log holds `text` (waiting up to `wait_ms` for it).
  bool log_has(const std::string& text, int wait_ms = 0) const;
  // The audio sndfile recorded: what it decoded ("-dec.wav") or sent ("-enc.wav").
  std::optional<WavAudio> recorded(const std::string& which = "dec") const;
  void stop();

 private:
  bool start_once(const BaresipSettings& settings);

  RunDirectory dir_{"tavrin-baresip"};
  std::string error_;
  uint16_t sip_port_ = 0, ctrl_port_ = 0;
  std::string host_ = "127.0.0.1";
  std::unique_ptr<UdpPortBlock> rtp_;
  int pid_ = -1;
};

}  // namespace tavrin::test

// Skips the test (fails it when TAVRIN_REQUIRE_PEERS=1) unless baresip is
// installed and this network namespace holds loopback alone.
#define TAVRIN_REQUIRE_BARESIP()                                                                      \
  do {                                                                                               \
    TAVRIN_REQUIRE_PROGRAM("baresip", "baresip-core");                                               \
    if (!::tavrin::test::BaresipPeer::only_loopback_network()) {                                     \
      TAVRIN_PEER_MISSING("baresip binds wildcard sockets: it runs only in a network namespace with " \
                          "loopback alone (unshare --net)");                                         \
    }                                                                                                \
  } while (0)
