// The tavrin_register example, which drives the library through tavrin.h
// alone, against kamailio as a digest-challenging registrar over UDP and
// TCP: it registers, refreshes with the shortened Expires it asked for, and
// unregisters; every 200 lists the bindings kamailio's location table holds
// for the address of record, so a second run shows that the first one's
// binding was removed. With --snapshot a run keeps its binding in a file and
// the next one refreshes it under the same Call-ID.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kamailio_peer.hpp"
#include "support/peer_programs.hpp"
#include "support/run_directory.hpp"
#include "support/udp_socket.hpp"

namespace tavrin::test {
namespace {

struct ExampleRun {
  int exit_status = -1;
  std::string output;
  std::vector<std::string> bindings;  // every "binding:" line, in order
  std::string address;                // the address its Contact names
  std::string connection;             // the local end of its first TCP connection

  size_t count(const std::string& text) const {
    size_t found = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++found;
    return found;
  }
};

ExampleRun run_example(const KamailioPeer& kamailio, bool tcp, int refreshes, const std::string& where = "") {
  const std::string server = where.empty() ? " --server " + kamailio.address().to_string() : where;
  std::string command = std::string(TAVRIN_REGISTER_PROGRAM) + server + " --aor sip:alice@sip.test --user alice --password-env TAVRIN_TEST_ALICE --expires 10" +
                        " --refreshes " + std::to_string(refreshes) + (tcp ? " --tcp" : "") + " 2>&1";
  ExampleRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  int status = ::pclose(pipe);
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (const std::string& line : lines_of(run.output)) {
    if (line.rfind("  binding: ", 0) == 0) run.bindings.push_back(line.substr(11));
    const std::string connected = "connected transport ";
    if (line.rfind(connected, 0) == 0 && run.connection.empty() && line.find(": ") != std::string::npos) {
      size_t start = line.find(": ") + 2;
      run.connection = line.substr(start, line.find(" -> ") - start);
    }
    const std::string from = " from ";
    if (line.rfind("registering ", 0) == 0 && line.find(from) != std::string::npos) {
      run.address = line.substr(line.find(from) + from.size());
    }
  }
  return run;
}

class KamailioRegisterExample : public ::testing::TestWithParam<bool> {};

TEST_P(KamailioRegisterExample, RegistersRefreshesAndUnregisters) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  const bool tcp = GetParam();
  KamailioPeer kamailio({});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();
  ::setenv("TAVRIN_TEST_ALICE", "alicepw", 1);

  ExampleRun first = run_example(kamailio, tcp, 1);
  ASSERT_EQ(first.exit_status, 0) << first.output << kamailio.log_tail();
  // Over TCP the Contact names the connection's own end, where the registrar
  // reaches the program over that connection.
  if (tcp) {
    EXPECT_EQ(first.address, first.connection) << first.output;
  }
  EXPECT_EQ(first.count("state: registered"), 2u) << first.output;
  EXPECT_EQ(first.count("state: refreshing"), 1u) << first.output;
  EXPECT_EQ(first.count("state: unregistered"), 1u) << first.output;
  EXPECT_EQ(first.count("expires_ms: 10000 refresh_in_ms: 5000"), 2u) << "the shortened Expires was granted";
  const std::string binding = "<sip:alice@" + first.address + (tcp ? ";transport=tcp" : "") + ">;expires=10";
  ASSERT_EQ(first.bindings.size(), 2u) << first.output;
  EXPECT_EQ(first.bindings[0], binding);
  EXPECT_EQ(first.bindings[1], binding);

  // The next registration's 200 lists only its own binding: the first is gone.
  ExampleRun second = run_example(kamailio, tcp, 0);
  ASSERT_EQ(second.exit_status, 0) << second.output;
  ASSERT_NE(second.address, first.address);
  ASSERT_EQ(second.bindings.size(), 1u) << second.output;
  EXPECT_EQ(second.bindings[0], "<sip:alice@" + second.address + (tcp ? ";transport=tcp" : "") + ">;expires=10");
}

// The registrar located by RFC 3263 with the application answering the SRV
// and A look-ups.
TEST(KamailioRegisterExampleLocated, FindsTheRegistrarThroughTheApplicationsAnswers) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  KamailioPeer kamailio({});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();
  ::setenv("TAVRIN_TEST_ALICE", "alicepw", 1);
  const std::string port = std::to_string(kamailio.address().port);
  ExampleRun run = run_example(kamailio, false, 0,
                               " --server-uri sip:sip.test --dns 'SRV _sip._udp.sip.test=60 0 0 " + port +
                                   " registrar.test' --dns 'A registrar.test=60 127.0.0.1'");
  ASSERT_EQ(run.exit_status, 0) << run.output << kamailio.log_tail();
  EXPECT_EQ(run.count("answering _sip._udp.sip.test from the command line"), 1u) << run.output;
  EXPECT_EQ(run.count("answering registrar.test from the command line"), 1u) << run.output;
  EXPECT_EQ(run.count("targets: " + kamailio.address().to_string()), 1u) << run.output;
  EXPECT_EQ(run.count("state: unregistered"), 1u) << run.output;
}

// The value of the first "name: value" line of kamcmd's answer.
std::string rpc_field(const std::string& table, const std::string& name) {
  size_t at = table.find(name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  return table.substr(at, table.find('\n', at) - at);
}

// With --snapshot the binding outlives the process: the first run keeps it
// in a file instead of removing it, the second thaws it and refreshes the
// same binding under the same Call-ID with the next CSeq.
TEST(KamailioRegisterExampleSnapshot, TheNextRunRefreshesTheKeptBinding) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  TAVRIN_REQUIRE_PROGRAM("kamcmd", "kamailio");
  KamailioPeer kamailio({});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();
  ::setenv("TAVRIN_TEST_ALICE", "alicepw", 1);
  const test::RunDirectory dir("tavrin-snapshot");
  ASSERT_TRUE(dir.made());
  const std::string file = dir.file("alice.tvrg");
  // One local address for both runs, so that both register the same Contact.
  const std::string bind = " --bind 127.0.0.1:" + std::to_string(free_udp_port());
  const std::string where = " --server " + kamailio.address().to_string() + bind + " --snapshot " + file;

  ExampleRun first = run_example(kamailio, false, 0, where);
  ASSERT_EQ(first.exit_status, 0) << first.output << kamailio.log_tail();
  EXPECT_EQ(first.count("kept the binding in " + file), 1u) << first.output;
  EXPECT_EQ(first.count("unregistering"), 0u) << first.output;
  const std::string table = kamailio.rpc("ul.dump");
  const std::string call_id = rpc_field(table, "Call-ID");
  ASSERT_FALSE(call_id.empty()) << table;
  const std::string cseq = rpc_field(table, "CSeq");

  ExampleRun second = run_example(kamailio, false, 0, where);
  ASSERT_EQ(second.exit_status, 0) << second.output << kamailio.log_tail();
  EXPECT_EQ(second.count("thawed the binding from " + file), 1u) << second.output;
  const std::string again = kamailio.rpc("ul.dump");
  EXPECT_EQ(rpc_field(again, "Call-ID"), call_id) << again;
  EXPECT_GT(std::stoul("0" + rpc_field(again, "CSeq")), std::stoul("0" + cseq)) << again;
}

INSTANTIATE_TEST_SUITE_P(Transports, KamailioRegisterExample, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "tcp" : "udp"; });

}  // namespace
}  // namespace tavrin::test
