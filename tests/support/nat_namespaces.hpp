// NatNamespaces: a small network of three network namespaces made for one
// test and removed with it, a client behind a NAT and its servers beyond it:
//
//   client 198.51.100.2 --veth-- 198.51.100.1  NAT  203.0.113.2 --veth-- 203.0.113.1 servers
//
// The NAT namespace forwards and masquerades (nftables) what the client sends
// out of its public side, so the servers see every client socket at
// 203.0.113.2; the masquerade either keeps the source ports or maps them into
// 20000-20999, and can be switched between the two while connections run. Its
// conntrack table says which public port it gave each flow, and deleting its
// entries makes the next packet of each flow take a fresh mapping. In the
// servers' namespace what arrives for 203.0.113.1 is sent on to loopback, so
// peers that listen on 127.0.0.1 there are reached at 203.0.113.1.
//
// Names are unique per process (the tests run in parallel), and the client
// and server namespaces are entered either by a command (`command_inside`,
// `ip netns exec`) or by a thread (`run_inside`, setns), whose child
// processes stay in the namespace. Needs root, iproute2, nftables and
// conntrack (TAVRIN_REQUIRE_NAT_NAMESPACES).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/peer_programs.hpp"
#include "support/run_directory.hpp"

namespace tavrin::test {

class NatNamespaces {
 public:
  enum class Side { Servers, Nat, Client };
  // How the masquerade maps a flow's source port.
  enum class Ports {
    Kept,   // the client's own port, as the kernel does while it is free
    Range,  // a port in kRangeFirst..kRangeLast
  };

  static constexpr const char* kServerAddress = "203.0.113.1";  // where the client reaches the servers
  static constexpr const char* kPublicAddress = "203.0.113.2";  // the NAT's outside: every masqueraded source
  static constexpr const char* kClientAddress = "198.51.100.2";
  static constexpr uint16_t kRangeFirst = 20000;
  static constexpr uint16_t kRangeLast = 20999;

  explicit NatNamespaces(Ports ports);
  ~NatNamespaces();
  NatNamespaces(const NatNamespaces&) = delete;
  NatNamespaces& operator=(const NatNamespaces&) = delete;

  // Empty when the whole network stands; otherwise the step that failed and
  // what it printed.
  const std::string& error() const { return error_; }
  // Whether the system refused the first namespace (no privilege for
  // `ip netns add`): the network cannot be made here at all.
  bool refused() const { return refused_; }
  const std::string& name(Side side) const { return names_[static_cast<size_t>(side)]; }

  // The shell command that runs `command` inside the namespace.
  std::string command_inside(Side side, const std::string& command) const;
  // The program and leading arguments that run a program inside the namespace
  // (for CallProgram: program, then these, then the program's own).
  static std::string ip_program();
  std::vector<std::string> exec_arguments(Side side) const;
  // Runs `work` on a thread entered into the namespace; everything it starts
  // (std::system, fork) runs there too. Empty, or why the thread could not
  // enter.
  std::string run_inside(Side side, const std::function<void()>& work) const;

  // Replaces the masquerade rule; flows the conntrack table holds keep their
  // mapping. Empty, or nft's complaint.
  std::string set_ports(Ports ports);
  // Deletes every UDP and TCP entry of the NAT's conntrack table. Empty, or
  // conntrack's complaint.
  std::string forget_connections() const;
  // The public port the NAT gave the UDP flow from the client's
  // `client_port` to `server_port` at the servers' address, as its
  // conntrack table holds it.
  std::optional<uint16_t> public_port(uint16_t client_port, uint16_t server_port) const;
  // The NAT's conntrack table, for a failure's message.
  std::string connections() const;

 private:
  CommandRun run(Side side, const std::string& command) const;
  // Runs the step; on failure records it in error_ and returns false.
  bool step(const std::string& what, const std::string& command);
  std::string load_rules(Side side, const std::string& rules) const;

  RunDirectory dir_{"tavrin-nat"};
  std::vector<std::string> names_;
  std::vector<std::string> made_;  // namespaces to delete
  std::string error_;
  bool refused_ = false;
};

}  // namespace tavrin::test

// Skips the test unless it runs as root, and skips it (or fails it when
// TAVRIN_REQUIRE_PEERS=1) unless ip, nft and conntrack are installed.
#define TAVRIN_REQUIRE_NAT_NAMESPACES()                                                     \
  do {                                                                                      \
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";                   \
    TAVRIN_REQUIRE_PROGRAM("ip", "iproute2");                                               \
    TAVRIN_REQUIRE_PROGRAM("nft", "nftables");                                              \
    TAVRIN_REQUIRE_PROGRAM("conntrack", "conntrack");                                       \
  } while (0)
