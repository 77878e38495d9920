// NatNamespaces: making the three namespaces, their links, routes and
// nftables rules, and taking them down again.
#include "support/nat_namespaces.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace tavrin::test {
namespace {

// Builds and removes the test network by running ip, nft and conntrack as shell commands. The
// constructor makes the namespaces, then links, addresses and routes, then the address translation
// rules, and stops at the first failure, leaving its text in error_ instead of throwing. Callers
// therefore check error() before using the network. Later calls swap the port rule, clear tracked
// flows or look up a mapping, and act on the NAT namespace alone. This counter is shared by all
// instances in the process and keeps their names apart.
std::atomic<unsigned> made_count{0};

std::string masquerade_rule(NatNamespaces::Ports ports) {
  // Both the constructor and set_ports use this text, so the table and chain names must match
  // those the constructor creates. Kept ends at "masquerade"; Range yields "masquerade to
  // :20000-20999". The protocol match is needed because a port mapping only makes sense for
  // protocols with ports.
  std::string rule = "add rule ip tavrin_nat postrouting oifname \"wan\" meta l4proto { tcp, udp } masquerade";
  if (ports == NatNamespaces::Ports::Range) {
    rule += " to :" + std::to_string(NatNamespaces::kRangeFirst) + "-" + std::to_string(NatNamespaces::kRangeLast);
  }
  return rule + "\n";
}

}  // namespace

NatNamespaces::NatNamespaces(Ports ports) {
  // The first object in process 4242 gets the stem tavrin-nat-4242-0, the next one
  // tavrin-nat-4242-1.
  const std::string stem = "tavrin-nat-" + std::to_string(::getpid()) + "-" + std::to_string(made_count++);
  // The order must follow the Side enumerators, since name() uses their values as indexes.
  names_ = {stem + "-servers", stem + "-nat", stem + "-client"};
  if (!dir_.made()) {
    error_ = "no run directory";
    return;
  }
  const std::string& servers = name(Side::Servers);
  const std::string& nat = name(Side::Nat);
  const std::string& client = name(Side::Client);
  for (const std::string& each : names_) {
    if (!step("namespace", "ip netns add " + each)) {
      // Only a failure on the very first namespace counts as refusal; once one has been made, a
      // later failure is an ordinary error.
      refused_ = made_.empty();
      return;
    }
    // Recorded as soon as it exists, so the destructor also removes a network that was only partly
    // built.
    made_.push_back(each);
  }
  const std::string ip = "ip -n ";
  // The && chain stops at the first failed step, so error_ keeps that step's message. The order
  // matters: links need their namespaces, and the default route needs the client's address and a
  // link that is up to reach its gateway.
  const bool linked =
      step("veth to the servers", ip + nat + " link add wan type veth peer name eth0 netns " + servers) &&
      step("veth to the client", ip + nat + " link add lan type veth peer name eth0 netns " + client) &&
      step("servers' address", ip + servers + " addr add " + kServerAddress + "/24 dev eth0") &&
      step("NAT's public address", ip + nat + " addr add " + kPublicAddress + "/24 dev wan") &&
      step("NAT's inside address", ip + nat + " addr add 198.51.100.1/24 dev lan") &&
      step("client's address", ip + client + " addr add " + kClientAddress + "/24 dev eth0") &&
      step("links up", ip + servers + " link set lo up && " + ip + servers + " link set eth0 up && " + ip + nat +
                           " link set lo up && " + ip + nat + " link set wan up && " + ip + nat +
                           " link set lan up && " + ip + client + " link set lo up && " + ip + client +
                           " link set eth0 up") &&
      step("client's default route", ip + client + " route add default via 198.51.100.1") &&
      step("forwarding in the NAT", command_inside(Side::Nat, "sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'")) &&
      // Loopback destinations for what comes in on eth0 (the kernel drops
      // them as martians otherwise), and the replies' loopback sources.
      step("loopback routing for the servers",
           command_inside(Side::Servers, "sh -c 'echo 1 > /proc/sys/net/ipv4/conf/all/route_localnet && "
                                         "echo 1 > /proc/sys/net/ipv4/conf/eth0/route_localnet'"));
  if (!linked) return;
  const std::string to_loopback = std::string("table ip tavrin_servers {\n"
                                              "  chain prerouting { type nat hook prerouting priority dstnat; }\n"
                                              "}\n"
                                              "add rule ip tavrin_servers prerouting iifname \"eth0\" ip daddr ") +
                                  kServerAddress + " dnat to 127.0.0.1\n";
  if (std::string failed = load_rules(Side::Servers, to_loopback); !failed.empty()) {
    error_ = "the servers' rules: " + failed;
    return;
  }
  // The table and chain must exist before the rule is added, and set_ports later flushes this same
  // chain.
  const std::string masquerade = "table ip tavrin_nat {\n"
                                 "  chain postrouting { type nat hook postrouting priority srcnat; }\n"
                                 "}\n" +
                                 masquerade_rule(ports);
  if (std::string failed = load_rules(Side::Nat, masquerade); !failed.empty()) error_ = "the masquerade: " + failed;
}

NatNamespaces::~NatNamespaces() {
  // The veth pairs go with their namespaces.
  for (const std::string& each : made_) (void)run_command("ip netns del " + each + " 2>&1");
}

bool NatNamespaces::step(const std::string& what, const std::string& command) {
  const CommandRun done = run_command(command + " 2>&1");
  if (done.status == 0) return true;
  error_ = what + ": " + command + ": " + done.output;
  return false;
}

CommandRun NatNamespaces::run(Side side, const std::string& command) const {
  // Standard error is folded in because run_command reads only standard output, and callers need
  // the tools' complaints.
  return run_command(command_inside(side, command) + " 2>&1");
}

std::string NatNamespaces::command_inside(Side side, const std::string& command) const {
  // The outer shell parses the whole string, so a redirection or && in the command would take
  // effect outside the namespace. Commands that need them inside are wrapped in sh -c, as the
  // forwarding step is.
  return "ip netns exec " + name(side) + " " + command;
}

std::string NatNamespaces::ip_program() {
  // TAVRIN_REQUIRE_NAT_NAMESPACES has skipped or failed the test when ip is
  // missing; an empty path makes any later start fail, never pass.
  return program_path("ip").value_or("");
}

std::vector<std::string> NatNamespaces::exec_arguments(Side side) const { return {"netns", "exec", name(side)}; }

std::string NatNamespaces::run_inside(Side side, const std::function<void()>& work) const {
  std::string error;
  // setns moves only the calling thread, so a separate one leaves the rest of the process in its
  // own network and nothing has to be switched back. The join keeps the captured references valid.
  // An exception escaping from work would terminate the process.
  std::thread thread([&] {
    const std::string path = "/run/netns/" + name(side);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      error = "cannot enter " + path + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    // The descriptor is already closed here; the thread stays in the namespace without it.
    work();
  });
  thread.join();
  return error;
}

std::string NatNamespaces::load_rules(Side side, const std::string& rules) const {
  // Shared across instances, so each load writes a file name of its own.
  static std::atomic<unsigned> loads{0};
  const std::string file = dir_.file("rules-" + std::to_string(loads++) + ".nft");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before nft reads it.
  std::ofstream(file) << rules;
  const CommandRun done = run(side, "nft -f " + file);
  return done.status == 0 ? std::string() : done.output;
}

std::string NatNamespaces::set_ports(Ports ports) {
  // One transaction: no packet meets the chain empty.
  return load_rules(Side::Nat, "flush chain ip tavrin_nat postrouting\n" + masquerade_rule(ports));
}

std::string NatNamespaces::forget_connections() const {
  // conntrack exits 1 when a table holds nothing to delete; only its
  // complaints count.
  std::string complaints;
  for (const char* protocol : {"udp", "tcp"}) {
    const CommandRun done = run(Side::Nat, std::string("conntrack -D -p ") + protocol);
    if (done.status != 0 && done.output.find("0 flow entries have been deleted") == std::string::npos) {
      complaints += done.output;
    }
  }
  return complaints;
}

std::optional<uint16_t> NatNamespaces::public_port(uint16_t client_port, uint16_t server_port) const {
  const CommandRun listed = run(Side::Nat, "conntrack -L -p udp --orig-src " + std::string(kClientAddress) +
                                               " --orig-port-src " + std::to_string(client_port) +
                                               " --orig-port-dst " + std::to_string(server_port));
  // The reply direction comes second: its destination port is the public one.
  for (const std::string& line : lines_of(listed.output)) {
    const size_t at = line.rfind("dport=");
    // Skips conntrack's summary line and entries with a single dport, which have no reply
    // direction to read.
    if (!line.starts_with("udp") || at == std::string::npos || at == line.find("dport=")) continue;
    // The offset 6 steps over "dport=", and stoul stops at the first non-digit. For an entry with
    // "sport=4000 dport=5060" and then "sport=5060 dport=20017", the result is 20017.
    return static_cast<uint16_t>(std::stoul(line.substr(at + 6)));
  }
  // No matching entry, or a failed listing without such a line, gives no port.
  return std::nullopt;
}

std::string NatNamespaces::connections() const { return run(Side::Nat, "conntrack -L").output; }

}  // namespace tavrin::test
