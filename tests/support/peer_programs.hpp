// Tests that need a peer program: whether it is installed, and the rule for
// when it is not (skipped, or failed when TAVRIN_REQUIRE_PEERS=1 says that a
// missing peer is a missing install step). Also a shell command's output and its lines.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/peers.hpp"

namespace tavrin::test {

// What a shell command wrote to standard output and its exit status as
// pclose gives it (-1 when it could not be started).
struct CommandRun {
  std::string output;
  int status = -1;
};
CommandRun run_command(const std::string& command);
// What the command wrote to standard output, or nothing when it failed.
std::optional<std::string> command_output(const std::string& command);
// Where `program` is found on PATH, for a test that goes on with the path:
// none also fails the test when TAVRIN_REQUIRE_PEERS=1 requires every peer,
// so a missing peer never passes quietly; otherwise the caller skips or
// reports it missing.
std::optional<std::string> program_path(const std::string& program);
namespace detail {
// The look-up behind program_path and TAVRIN_REQUIRE_PROGRAM: the first
// executable file of that name on PATH (no shell involved), none when it is
// not installed. A miss under TAVRIN_REQUIRE_PEERS=1 is recorded here as a
// fatal failure of the running test (naming the Debian package when one is
// given), so no caller can let it pass. Tests ask program_path or the macro,
// never this.
std::optional<std::string> look_up_program(const std::string& program, std::string_view package);
}  // namespace detail
// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);
// A whole file's text; empty when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);
// Stops a peer daemon by its process id: TERM, up to 5 s to go, then KILL.
void stop_peer_process(int pid);
// The rows of tab-separated text (as tshark -T fields writes it), each cut or
// padded to `columns` cells.
std::vector<std::vector<std::string>> tab_rows(const std::string& text, size_t columns);

}  // namespace tavrin::test

// Skips the test (or fails it when TAVRIN_REQUIRE_PEERS=1 requires every
// peer) unless `program` is found on the PATH: the look-up records the
// failure itself and the macro then stops the test, or skips it, so a
// missing program is always skipped or failed, never passed. A test that needs the path itself asks program_path,
// whose miss fails the test when every peer is required.
#define TAVRIN_REQUIRE_PROGRAM(program, package)                                                        \
  do {                                                                                                 \
    if (!::tavrin::test::detail::look_up_program(program, package)) {                                \
      if (::tavrin::test::peers_required()) return; /* the look-up failed the test */                  \
      GTEST_SKIP() << (program) << " is not installed (Debian package " << (package) << ")";          \
    }                                                                                                  \
  } while (0)
