// The tavrin_register example behind a real NAT: the program runs in a
// client namespace whose traffic an nftables masquerade in a second
// namespace rewrites to 203.0.113.2, and kamailio (registrar) and coturn
// (STUN) run in a third. The stack's mapping event must name the address the
// NAT gave its signalling socket (read back from the NAT's conntrack table)
// and kamailio's location table must hold that address in the Contact, never
// the private one. Then the masquerade's ports change and its conntrack
// entries go: the prober's next refresh (every 25 s, so the second case runs
// about half a minute) must report the mapping moved, and the Contact must
// follow to the new public port.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "coturn_peer.hpp"
#include "kamailio_peer.hpp"
#include "support/call_program.hpp"
#include "support/nat_namespaces.hpp"
#include "support/peer_programs.hpp"

namespace tavrin::test {
namespace {

using Ports = NatNamespaces::Ports;
using Side = NatNamespaces::Side;

// One "  mapping ..." line of the example.
struct MappingLine {
  std::string kind, local, mapped, previous, accounts;
};

std::vector<MappingLine> mapping_lines(const std::string& output) {
  static const std::regex line(
      "  mapping ([0-9]+) local: (\\S+) mapped: (\\S*) previous: (\\S*) accounts: ([0-9]+)");
  std::vector<MappingLine> found;
  for (const std::string& text : lines_of(output)) {
    std::smatch m;
    if (std::regex_match(text, m, line)) found.push_back({m[1], m[2], m[3], m[4], m[5]});
  }
  return found;
}

// The port of "ip:port".
uint16_t port_of(const std::string& address) {
  return static_cast<uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
}

// The network, the two servers in their namespace and the example behind
// the NAT, registering alice through kamailio with coturn as its STUN server.
class BehindMasquerade {
 public:
  explicit BehindMasquerade(Ports ports) : net(ports) {}

  // Starts the servers and the example; empty, or what failed.
  std::string start() {
    if (!net.error().empty()) return net.error();
    const std::string entered = net.run_inside(Side::Servers, [&] {
      kamailio.emplace(std::vector<std::string>{});
      coturn.emplace(false);
    });
    if (!entered.empty()) return entered;
    if (!kamailio->running() || !kamailio->error().empty()) return "kamailio: " + kamailio->error();
    if (!coturn->error().empty()) return "coturn: " + coturn->error();
    const std::string at = std::string(NatNamespaces::kServerAddress) + ":";
    std::vector<std::string> arguments = net.exec_arguments(Side::Client);
    arguments.insert(arguments.end(), {TAVRIN_REGISTER_PROGRAM, "--server", at + std::to_string(kamailio_port()),
                                       "--aor", "sip:alice@sip.test", "--user", "alice", "--expires", "60", "--bind",
                                       std::string(NatNamespaces::kClientAddress) + ":0", "--stun",
                                       at + std::to_string(stun_port())});
    example.emplace(NatNamespaces::ip_program(), arguments, "alicepw");
    return "";
  }

  uint16_t kamailio_port() const { return kamailio->address().port; }
  uint16_t stun_port() const { return coturn->address().port; }

  // The signalling socket's address, from the "registering ... from" line.
  std::string bound() const {
    static const std::regex line("registering \\S+ at \\S+ over UDP from (\\S+)");
    std::smatch m;
    const std::string output = example->output();
    return std::regex_search(output, m, line) ? m[1].str() : "";
  }

  // The public address the NAT's conntrack table gives the signalling
  // socket's flow to the STUN server.
  std::string public_address() const {
    const std::optional<uint16_t> port = net.public_port(port_of(bound()), stun_port());
    return port ? std::string(NatNamespaces::kPublicAddress) + ":" + std::to_string(*port) : "";
  }

  // Waits up to `wait_ms` for kamailio's location table to name `wanted`
  // and not `gone` in alice's Contacts; the table as last read.
  std::string location_until(const std::string& wanted, const std::string& gone, int wait_ms) const {
    std::string table;
    for (int waited = 0; waited <= wait_ms; waited += 200) {
      table = kamailio->rpc("ul.dump");
      if (table.find("sip:alice@" + wanted) != std::string::npos &&
          table.find("sip:alice@" + gone) == std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return table;
  }

  // What a failing check prints.
  std::string report() const {
    return "\n--- example:\n" + example->output() + "\n--- conntrack:\n" + net.connections() +
           "\n--- kamailio:\n" + kamailio->log_tail();
  }

  // Declared first, so that the peers stop before their namespace goes.
  NatNamespaces net;
  std::optional<KamailioPeer> kamailio;
  std::optional<CoturnPeer> coturn;
  std::optional<CallProgram> example;
};

#define TAVRIN_REQUIRE_NAT_PEERS()                   \
  do {                                               \
    TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");  \
    TAVRIN_REQUIRE_PROGRAM("kamcmd", "kamailio");    \
    TAVRIN_REQUIRE_PROGRAM("turnserver", "coturn");  \
    TAVRIN_REQUIRE_NAT_NAMESPACES();                 \
  } while (0)

#define TAVRIN_START_BEHIND_MASQUERADE(run)                                                  \
  do {                                                                                       \
    if ((run).net.refused()) TAVRIN_PEER_MISSING("ip netns add refused: " + (run).net.error()); \
    const std::string failed = (run).start();                                                \
    ASSERT_TRUE(failed.empty()) << failed;                                                   \
  } while (0)

// SIGINT: the example unregisters and ends with 0.
void expect_clean_end(BehindMasquerade& run) {
  run.example->interrupt();
  const std::optional<int> status = run.example->wait(10000);
  ASSERT_TRUE(status) << run.report();
  EXPECT_EQ(*status, 0) << run.report();
  EXPECT_TRUE(run.example->shows("done: registered and unregistered")) << run.report();
}

// The masquerade maps ports into its range, so the public address differs
// from the socket's in both address and port.
TEST(NatEndToEnd, RegistersFromBehindAMasquerade) {
  TAVRIN_REQUIRE_NAT_PEERS();
  BehindMasquerade run(Ports::Range);
  TAVRIN_START_BEHIND_MASQUERADE(run);
  ASSERT_TRUE(run.example->printed("  state: registered", 10000)) << run.report();
  const std::string bound = run.bound();
  ASSERT_EQ(bound.rfind(std::string(NatNamespaces::kClientAddress) + ":", 0), 0u) << run.report();
  const std::vector<MappingLine> mappings = mapping_lines(run.example->output());
  ASSERT_FALSE(mappings.empty()) << run.report();
  EXPECT_EQ(mappings[0].kind, "1") << "learned";
  EXPECT_EQ(mappings[0].local, bound);
  const std::string public_address = run.public_address();
  ASSERT_FALSE(public_address.empty()) << run.report();
  EXPECT_EQ(mappings[0].mapped, public_address) << run.report();
  EXPECT_GE(port_of(public_address), NatNamespaces::kRangeFirst);
  EXPECT_LE(port_of(public_address), NatNamespaces::kRangeLast);
  std::printf("%s mapped to %s\n", bound.c_str(), mappings[0].mapped.c_str());

  const std::string location = run.location_until(public_address, bound, 5000);
  EXPECT_NE(location.find("sip:alice@" + public_address), std::string::npos) << location << run.report();
  EXPECT_EQ(location.find("sip:alice@" + bound), std::string::npos) << "the private address reached the registrar\n"
                                                                   << location;
  expect_clean_end(run);
}

// The masquerade first keeps the socket's port; then it maps ports into its
// range and forgets its flows, and the next refresh finds the new port.
TEST(NatEndToEnd, MappingMovesAndTheContactFollows) {
  TAVRIN_REQUIRE_NAT_PEERS();
  BehindMasquerade run(Ports::Kept);
  TAVRIN_START_BEHIND_MASQUERADE(run);
  ASSERT_TRUE(run.example->printed("  state: registered", 10000)) << run.report();
  const std::string bound = run.bound();
  const std::string first = run.public_address();
  ASSERT_EQ(first, std::string(NatNamespaces::kPublicAddress) + ":" + std::to_string(port_of(bound)))
      << "the port is kept" << run.report();
  ASSERT_TRUE(run.example->printed("  mapping 1 local: " + bound + " mapped: " + first + " ", 2000)) << run.report();
  std::string location = run.location_until(first, bound, 5000);
  ASSERT_NE(location.find("sip:alice@" + first), std::string::npos) << location << run.report();

  const std::string changed = run.net.set_ports(Ports::Range);
  ASSERT_TRUE(changed.empty()) << changed;
  const std::string forgotten = run.net.forget_connections();
  ASSERT_TRUE(forgotten.empty()) << forgotten;
  ASSERT_TRUE(run.example->printed("  mapping 2 local: " + bound + " ", 35000)) << run.report();
  const std::vector<MappingLine> mappings = mapping_lines(run.example->output());
  ASSERT_EQ(mappings.size(), 2u) << run.report();
  const MappingLine& moved = mappings[1];
  const std::string second = run.public_address();
  ASSERT_FALSE(second.empty()) << run.report();
  EXPECT_EQ(moved.mapped, second) << run.report();
  EXPECT_EQ(moved.previous, first);
  EXPECT_EQ(moved.accounts, "1") << "alice's Contact is advertised again";
  EXPECT_GE(port_of(second), NatNamespaces::kRangeFirst);
  EXPECT_LE(port_of(second), NatNamespaces::kRangeLast);
  std::printf("%s moved from %s to %s\n", bound.c_str(), first.c_str(), second.c_str());

  location = run.location_until(second, first, 10000);
  EXPECT_NE(location.find("sip:alice@" + second), std::string::npos) << location << run.report();
  EXPECT_EQ(location.find("sip:alice@" + first), std::string::npos) << "the old Contact stays\n" << location;
  expect_clean_end(run);
}

}  // namespace
}  // namespace tavrin::test
