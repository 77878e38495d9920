// SippRun: one sipp (Debian package sip-tester) run of a scenario file in a
// child process, on loopback UDP with ports of its own and a run directory of
// its own, with its message and error traces; stopped by its process id when
// it outlives the test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/udp_socket.hpp"
#include "util/ip_address.hpp"

namespace tavrin::test {

class SippRun {
 public:
  // Starts `sipp <arguments> -sf <scenario>` with its SIP, media and control
  // ports on 127.0.0.1, one call, a 20 s timeout that counts as a failure,
  // and its traces in the run directory. Waits up to 300 ms to see that sipp
  // kept its ports, starting it again on others (at most kStartAttempts
  // times) when another process took one first.
  SippRun(const std::filesystem::path& scenario, const std::vector<std::string>& arguments);
  ~SippRun();
  SippRun(const SippRun&) = delete;
  SippRun& operator=(const SippRun&) = delete;

  // Where sipp takes SIP.
  util::SocketAddress address() const;
  // The exit status once sipp ended (-1 for a signal); none while it runs.
  std::optional<int> finished();
  // Waits up to `ms` milliseconds for sipp to end: its exit status, or none
  // while it still runs.
  std::optional<int> wait(int ms);
  // The messages sipp traced and its errors, for a failure's report.
  std::string transcript() const;

 private:
  static constexpr int kStartAttempts = 5;
  void start(const std::filesystem::path& scenario, const std::vector<std::string>& arguments);
  // Whether sipp stopped at once because a port was taken.
  bool lost_a_port();

  static inline int runs_ = 0;
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  int pid_ = -1;
  std::optional<int> status_;
};

}  // namespace tavrin::test
