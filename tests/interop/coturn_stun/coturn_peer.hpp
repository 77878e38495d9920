// A coturn STUN server started for one test: listening on a free loopback UDP
// port with a run directory of its own (pid file, log, user database), STUN
// only, with long-term credentials for Binding requests when asked, waited for
// until it answers, and stopped by its process id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/ip_address.hpp"

namespace tavrin::test {

class CoturnPeer {
 public:
  static constexpr const char* kUser = "turnuser";
  static constexpr const char* kPassword = "turnpass";
  static constexpr const char* kRealm = "turn.test";

  // With `secure`, Binding requests must carry long-term credentials.
  explicit CoturnPeer(bool secure);
  ~CoturnPeer();
  CoturnPeer(const CoturnPeer&) = delete;
  CoturnPeer& operator=(const CoturnPeer&) = delete;

  // Empty when the server runs and answers; otherwise why not.
  const std::string& error() const { return error_; }
  util::SocketAddress address() const;
  // The last lines of the server's log, for a failing test's message.
  std::string log_tail() const;

 private:
  std::filesystem::path dir_;
  std::string error_;
  uint16_t port_ = 0;
  int pid_ = 0;
};

}  // namespace tavrin::test
