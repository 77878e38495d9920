// The tavrin_register example moved to another address while registered
// with kamailio (a digest-challenging registrar over loopback UDP): with
// --move-to 127.0.0.2 it reports the move through tavrin.h once registered,
// binds its main transport on a new socket there and rebinds the account.
// The registration must stand again from the new address within the first
// rungs of the recovery (within a second; its shortest wait is 16 s), kamailio's
// location table (kamcmd ul.dump) must name the new Contact (the old one
// stays until its Expires runs out: nothing removes it), and on SIGINT the
// program unregisters from there and exits 0.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "kamailio_peer.hpp"
#include "support/call_program.hpp"
#include "support/peer_programs.hpp"

namespace tavrin::test {
namespace {

TEST(KamailioNetworkChangeExample, TheRegisterExampleRegistersFromItsNewAddressAfterAMove) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  TAVRIN_REQUIRE_PROGRAM("kamcmd", "kamailio");
  KamailioPeer kamailio({});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();
  CallProgram example(TAVRIN_REGISTER_PROGRAM,
                      {"--server", kamailio.address().to_string(), "--aor", "sip:alice@sip.test", "--user", "alice",
                       "--expires", "60", "--move-to", "127.0.0.2"},
                      "alicepw");
  ASSERT_TRUE(example.printed("moved from ", 5000)) << example.output() << kamailio.log_tail();
  ASSERT_TRUE(example.printed("registered from ", 5000)) << example.output() << kamailio.log_tail();
  const std::string output = example.output();
  std::smatch moved, again;
  ASSERT_TRUE(std::regex_search(output, moved,
                                std::regex("moved from (127\\.0\\.0\\.1:[0-9]+) to (127\\.0\\.0\\.2:[0-9]+) "
                                           "reaction=([0-9]+)")))
      << output;
  EXPECT_EQ(moved[3].str(), "4") << "another address is a move";
  ASSERT_TRUE(std::regex_search(output, again, std::regex("registered from ([0-9.:]+) after ([0-9]+) ms"))) << output;
  EXPECT_EQ(again[1].str(), moved[2].str());
  EXPECT_LT(std::stoul(again[2].str()), 1000u);
  std::printf("%s\n%s\n", moved[0].str().c_str(), again[0].str().c_str());
  const std::string location = kamailio.rpc("ul.dump");
  EXPECT_NE(location.find("sip:alice@" + moved[2].str()), std::string::npos) << location;

  example.interrupt();
  const std::optional<int> status = example.wait(10000);
  ASSERT_TRUE(status) << example.output();
  EXPECT_EQ(*status, 0) << example.output();
  EXPECT_TRUE(example.shows("done: registered and unregistered")) << example.output();
}

}  // namespace
}  // namespace tavrin::test
