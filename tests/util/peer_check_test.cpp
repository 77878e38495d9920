// The control of the peer check every interop test starts with: a program on
// the PATH lets the test go on, and a missing one fails the test when peers
// are required, so no peer test can pass because its program is absent.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <cstdlib>
#include <string>

#include "support/peer_programs.hpp"
#include "support/peers.hpp"

namespace {

bool went_on = false;

void require(const char* program) {
  went_on = false;
  TAVRIN_REQUIRE_PROGRAM(program, "test-package");
  went_on = true;
}

void require_missing() { require("tavrin-no-such-program"); }

// A path asked for without the macro: the look-up itself fails the test.
void path_of_missing() { went_on = ::tavrin::test::program_path("tavrin-no-such-program").has_value(); }

TEST(PeerCheck, AProgramOnThePathLetsTheTestGoOn) {
  require("sh");
  EXPECT_TRUE(went_on);
  EXPECT_TRUE(::tavrin::test::program_path("sh").has_value());
}

TEST(PeerCheck, AMissingProgramFailsWhenPeersAreRequired) {
  const char* before = std::getenv("TAVRIN_REQUIRE_PEERS");
  std::string saved = before ? before : "";
  setenv("TAVRIN_REQUIRE_PEERS", "1", 1);
  EXPECT_FATAL_FAILURE(require_missing(), "tavrin-no-such-program is not installed");
  EXPECT_FALSE(went_on);
  EXPECT_FATAL_FAILURE(path_of_missing(), "tavrin-no-such-program is not installed");
  if (before) setenv("TAVRIN_REQUIRE_PEERS", saved.c_str(), 1); else unsetenv("TAVRIN_REQUIRE_PEERS");
  EXPECT_FALSE(went_on);
}

}  // namespace
