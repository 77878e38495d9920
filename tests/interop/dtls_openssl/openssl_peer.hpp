// The openssl command-line DTLS peer of the interoperation tests: s_server or
// s_client started for one test in a run directory of its own, with its
// standard input held open (both quit at end of input) and its output kept
// in a file, stopped by its process id. Also the loopback UDP socket our
// session talks through, and the P-256 certificate the peer presents.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dtls/dtls_session.hpp"
#include "support/run_directory.hpp"

namespace tavrin::test {

class OpensslPeer {
 public:
  // A run directory with a fresh self-signed P-256 certificate (peer.crt,
  // peer.key); `ok()` is false, with `error()` saying why, when that failed.
  OpensslPeer();
  ~OpensslPeer();
  OpensslPeer(const OpensslPeer&) = delete;
  OpensslPeer& operator=(const OpensslPeer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The certificate's "sha-256 AB:..." text as openssl computes it.
  std::string fingerprint() const;

  // Starts `openssl` with these arguments (the certificate and key are added
  // by the caller through dir()); false when it could not be started.
  bool start(const std::vector<std::string>& arguments);
  // Closes its standard input, then stops it (TERM, then KILL) by its pid.
  void stop();
  std::string output() const;
  // Waits until the output holds `text`; false after the timeout.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const;
  // The hex digits openssl printed after "Keying material: ", upper case.
  std::optional<std::string> keying_material() const;

 private:
  RunDirectory dir_{"tavrin-dtls-openssl"};
  std::string error_;
  int pid_ = 0;
  int stdin_fd_ = -1;
};

// A UDP socket on 127.0.0.1 that runs one session against one peer.
class LoopbackUdp {
 public:
  LoopbackUdp();
  ~LoopbackUdp();
  uint16_t port() const { return port_; }
  // Sends what the session queued, reads what arrives and runs its timer,
  // until the session leaves Handshaking or the timeout passes. The peer's
  // address is learnt from the first datagram when not given.
  void run(dtls::DtlsSession& session, std::optional<uint16_t> peer_port, std::chrono::milliseconds timeout,
           std::vector<dtls::DtlsEvent>& events);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::optional<sockaddr_in> peer_;
};

// A UDP port on 127.0.0.1 that was free a moment ago.
uint16_t free_udp_port();
// Whether something listens on this UDP port of 127.0.0.1.
bool udp_port_listening(uint16_t port);
util::Instant steady_now();

}  // namespace tavrin::test
