// Peer programs for tests: whether one is installed, and a shell command's
// standard output. What a test does without its peer is in peers.hpp.
#pragma once

#include <optional>
#include <string>

#include "support/peers.hpp"

namespace tavrin::test {

// Whether `program` is found on the PATH.
bool have_program(const std::string& program);
// What the command wrote to standard output, or nothing when it failed.
std::optional<std::string> command_output(const std::string& command);

}  // namespace tavrin::test

// Skips the test (or fails it when peers are required) unless `program` is installed.
#define TAVRIN_REQUIRE_PROGRAM(program, package)                                                            \
  do {                                                                                                     \
    if (!::tavrin::test::have_program(program)) {                                                          \
      TAVRIN_PEER_MISSING(std::string(program) + " is not installed (Debian package " + (package) + ")"); \
    }                                                                                                      \
  } while (0)
