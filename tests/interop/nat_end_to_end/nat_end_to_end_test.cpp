// The tavrin_register example, on tavrin.h alone, registering with kamailio
// while coturn answers its STUN requests and holds a TURN relay for its media
// socket, over UDP and over a TCP connection the program opens when the
// stack asks: the mapping event names the address coturn saw, the relay is
// allocated on coturn's relay addresses, and the registration stands.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "coturn_peer.hpp"
#include "kamailio_peer.hpp"
#include "support/peer_programs.hpp"

namespace tavrin::test {
namespace {

struct ExampleRun {
  int exit_status = -1;
  std::string output;
  std::string registered_from;  // the address of the "registering ... from" line
  std::string mapped;           // of the signalling socket's mapping line
  std::string relay;            // the relay line
};

ExampleRun run_example(const std::string& arguments) {
  const std::string command = std::string(TAVRIN_REGISTER_PROGRAM) + arguments + " 2>&1";
  ExampleRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (const std::string& line : lines_of(run.output)) {
    const std::string from = " from ";
    if (line.rfind("registering ", 0) == 0 && line.find(from) != std::string::npos) {
      run.registered_from = line.substr(line.find(from) + from.size());
    }
    if (line.rfind("  mapping 1 local: " + run.registered_from + " ", 0) == 0 && !run.registered_from.empty()) {
      const size_t at = line.find("mapped: ") + 8;
      run.mapped = line.substr(at, line.find(' ', at) - at);
    }
    if (line.rfind("  relay ", 0) == 0) run.relay = line;
  }
  return run;
}

class NatEndToEnd : public ::testing::TestWithParam<bool> {};

TEST_P(NatEndToEnd, RegistersWithTheMappedAddressAndHoldsARelay) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  TAVRIN_REQUIRE_PROGRAM("turnserver", "coturn");
  const bool tcp = GetParam();
  KamailioPeer kamailio({});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();
  CoturnPeer coturn(CoturnPeer::Turn{});
  ASSERT_TRUE(coturn.error().empty()) << coturn.error();
  ::setenv("TAVRIN_TEST_ALICE", "alicepw", 1);
  ::setenv("TAVRIN_TURN_PASSWORD", CoturnPeer::kPassword, 1);
  const std::string server = coturn.address().to_string();
  const ExampleRun run = run_example(" --server " + kamailio.address().to_string() +
                              " --aor sip:alice@sip.test --user alice --password-env TAVRIN_TEST_ALICE --expires 10"
                              " --refreshes 0 --stun " + server + " --turn " + server + " --turn-user " +
                              CoturnPeer::kUser + " --media 127.0.0.1:0" + (tcp ? " --turn-tcp" : ""));
  ASSERT_EQ(run.exit_status, 0) << run.output << coturn.log_tail();
  if (std::getenv("TAVRIN_SHOW_RUN")) std::fprintf(stderr, "%s", run.output.c_str());
  ASSERT_FALSE(run.registered_from.empty()) << run.output;
  // On loopback coturn sees the socket at its own address.
  EXPECT_EQ(run.mapped, run.registered_from) << run.output;
  EXPECT_NE(run.output.find("state: registered"), std::string::npos) << run.output;
  EXPECT_EQ(run.relay.rfind("  relay 1 local: 127.0.0.1:", 0), 0u) << run.output << coturn.log_tail();
  EXPECT_NE(run.relay.find("relayed: 127.0.0.1:"), std::string::npos) << run.relay;
  if (tcp) {
    EXPECT_NE(run.output.find("  turn stream 1 local: 127.0.0.1:"), std::string::npos) << run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(OverUdpAndTcp, NatEndToEnd, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "TurnOverTcp" : "TurnOverUdp");
                         });

}  // namespace
}  // namespace tavrin::test
