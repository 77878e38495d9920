// Tests that need a peer program: whether it is installed, and the rule for
// when it is not (skipped, or failed when TAVRIN_REQUIRE_PEERS=1 says that a
// missing peer is a missing install step). Also a shell command's output and its lines.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/peers.hpp"

namespace tavrin::test {

// Whether `program` is found on the PATH. Only TAVRIN_REQUIRE_PROGRAM below
// asks, so that a missing program is always skipped or failed, never passed.
inline bool have_program(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}
// What the command wrote to standard output, or nothing when it failed.
std::optional<std::string> command_output(const std::string& command);
// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);
// The rows of tab-separated text (as tshark -T fields writes it), each cut or
// padded to `columns` cells.
std::vector<std::vector<std::string>> tab_rows(const std::string& text, size_t columns);

}  // namespace tavrin::test

// Skips the test (or fails it when peers are required) unless `program` is installed.
#define TAVRIN_REQUIRE_PROGRAM(program, package)                                                       \
  do {                                                                                                \
    if (!::tavrin::test::have_program(program)) {                                                     \
      TAVRIN_PEER_MISSING(program << " is not installed (Debian package " << package << ")");          \
    }                                                                                                 \
  } while (0)
