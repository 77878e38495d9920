// The tavrin_call example, which drives the library through tavrin.h alone,
// against kamailio as registrar and record-routing proxy: two stacks register
// alice and bob, alice calls bob's address of record, bob's stack rings and
// answers, alice hangs up and both unregister. The proxy's log of the relayed
// requests and the example's event lines show each step went through the
// proxy.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kamailio_peer.hpp"
#include "support/peer_programs.hpp"

namespace tavrin::test {
namespace {

struct CallRun {
  int exit_status = -1;
  std::string output;

  bool has(const std::string& line) const { return output.find(line + "\n") != std::string::npos; }
  size_t position(const std::string& line) const { return output.find(line + "\n"); }
};

CallRun run_call(const KamailioPeer& kamailio, const std::string& extra) {
  const std::string command = std::string("TAVRIN_CALLER_PASSWORD=alicepw TAVRIN_CALLEE_PASSWORD=bobpw ") +
                              TAVRIN_CALL_PROGRAM + " --server " + kamailio.address().to_string() +
                              " --domain sip.test --caller alice --callee bob --talk-ms 300" + extra + " 2>&1";
  CallRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  int status = ::pclose(pipe);
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(KamailioCallExample, TwoRegisteredStacksCallEachOtherThroughTheProxy) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  KamailioPeer kamailio({"WITH_CALLS"});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();

  CallRun run = run_call(kamailio, "");
  ASSERT_EQ(run.exit_status, 0) << run.output << kamailio.log_tail();
  EXPECT_TRUE(run.has("done: called, answered and hung up, both unregistered")) << run.output;
  // The callee saw the caller's address of record, not its contact.
  EXPECT_TRUE(run.has("  from sip:alice@sip.test to sip:bob@sip.test")) << run.output;
  // In order: ringing reached the caller, the answer confirmed both ends,
  // the caller's hangup ended the callee's call as the far end's.
  size_t ringing = run.position("  status 180, call ringing");
  size_t answered = run.position("callee: answering");
  size_t hangup = run.position("caller: hanging up");
  size_t remote = run.position("  remote hangup, status 0");
  size_t local = run.position("  local hangup, status 200");
  ASSERT_NE(ringing, std::string::npos) << run.output;
  ASSERT_NE(remote, std::string::npos) << run.output;
  ASSERT_NE(local, std::string::npos) << run.output;
  EXPECT_LT(ringing, answered);
  EXPECT_LT(answered, hangup);
  EXPECT_LT(hangup, remote);
  EXPECT_EQ(run.output.find("call progress\n  status 100"), std::string::npos)
      << "a 100 Trying is not progress of the call\n" << run.output;
  // Both bindings are gone from the location table afterwards.
  std::string table = kamailio.rpc("ul.dump");
  EXPECT_EQ(table.find("sip:alice@127.0.0.1"), std::string::npos) << table;
  EXPECT_EQ(table.find("sip:bob@127.0.0.1"), std::string::npos) << table;
}

TEST(KamailioCallExample, ACallToAnUnregisteredUserIsRefusedByTheProxy) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  KamailioPeer kamailio({"WITH_CALLS"});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();
  // The callee phone registers as bob; the call goes to carol, whom the
  // location table does not hold: the proxy's 404 ends the caller's call as
  // refused, and nothing reaches bob.
  CallRun run = run_call(kamailio, " --target carol");
  EXPECT_EQ(run.exit_status, 1) << run.output;
  EXPECT_TRUE(run.has("  refused, status 404")) << run.output << kamailio.log_tail();
  EXPECT_FALSE(run.has("callee: event incoming call")) << run.output;
  EXPECT_TRUE(run.has("done: the call did not go through, both unregistered")) << run.output;
}

}  // namespace
}  // namespace tavrin::test
