// A coturn server started for one test: listening on a free loopback port
// with a run directory of its own (pid file, log, user database), waited for
// until it answers, and stopped by its process id. As a STUN server it is
// STUN only over UDP, with long-term credentials for Binding requests when
// asked; as a TURN server it relays over UDP for clients on UDP and TCP,
// relay addresses and peers on loopback, with long-term credentials.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/udp_socket.hpp"
#include "util/ip_address.hpp"

namespace tavrin::test {

class CoturnPeer {
 public:
  static constexpr const char* kUser = "turnuser";
  static constexpr const char* kPassword = "turnpass";
  static constexpr const char* kRealm = "turn.test";

  // With `secure`, Binding requests must carry long-term credentials.
  explicit CoturnPeer(bool secure);
  // A TURN server; `options` are added to its command line as they are
  // (coturn reads "--max-allocate-lifetime=60", and silently ignores the
  // form with a space).
  struct Turn {
    std::string options;
  };
  explicit CoturnPeer(const Turn& turn);
  ~CoturnPeer();
  CoturnPeer(const CoturnPeer&) = delete;
  CoturnPeer& operator=(const CoturnPeer&) = delete;

  // Empty when the server runs and answers; otherwise why not.
  const std::string& error() const { return error_; }
  util::SocketAddress address() const;
  // The last lines of the server's log, for a failing test's message.
  std::string log_tail() const;
  // The whole log.
  std::string log() const;

 private:
  void start(const std::string& mode);

  std::filesystem::path dir_;
  std::string error_;
  // Its listening port comes from a block this process holds, outside the
  // ephemeral range, so no other test's socket can take it before coturn
  // binds it.
  UdpPortBlock ports_;
  uint16_t port_ = 0;
  int pid_ = 0;
};

}  // namespace tavrin::test
