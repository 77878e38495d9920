// A kamailio registrar started for one test: its own copy of the
// configuration with a free loopback port and a run directory of its own,
// started as a daemon, waited for until it answers, and stopped by its
// process id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/ip_address.hpp"

namespace tavrin::test {

class KamailioPeer {
 public:
  // Starts kamailio with the -A defines; `error` says why when it fails.
  explicit KamailioPeer(const std::vector<std::string>& defines);
  ~KamailioPeer();
  KamailioPeer(const KamailioPeer&) = delete;
  KamailioPeer& operator=(const KamailioPeer&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  util::SocketAddress address() const;
  // The last lines of kamailio's log, for a failing test's message.
  std::string log_tail() const;
  // What kamcmd answers to an RPC command over the peer's control socket
  // ("ul.dump" lists the location table).
  std::string rpc(const std::string& command) const;

 private:
  std::filesystem::path dir_;
  std::string error_;
  uint16_t port_ = 0;
  int pid_ = 0;
};

}  // namespace tavrin::test
