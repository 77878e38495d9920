// Peer program look-ups for tests.
#include "support/peer_programs.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

namespace tavrin::test {

CommandRun run_command(const std::string& command) {
  CommandRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  run.status = pclose(pipe);
  return run;
}

std::optional<std::string> command_output(const std::string& command) {
  CommandRun run = run_command(command);
  if (run.status != 0) return std::nullopt;
  return std::move(run.output);
}

namespace {

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t colon = path.find(':', start);
    out.emplace_back(path.substr(start, colon == std::string_view::npos ? path.npos : colon - start));
    if (colon == std::string_view::npos) return out;
    start = colon + 1;
  }
}

}  // namespace

std::optional<std::string> detail::look_up_program(const std::string& program, std::string_view package) {
  // The first executable of that name in a PATH directory, as the shell
  // finds it; no shell runs, so the name is never read as a command.
  const char* path = std::getenv("PATH");
  const std::vector<std::string> directories =
      path != nullptr && !program.empty() && program.find('/') == std::string::npos ? split_path(path)
                                                                                    : std::vector<std::string>{};
  // A miss never passes silently: with every peer required
  // (TAVRIN_REQUIRE_PEERS=1) it is a fatal failure of the running test,
  // recorded here whoever asked; otherwise the caller skips (GTEST_SKIP) or
  // reports the program missing. PeerCheck.* is the control that it fires.
  for (const std::string& directory : directories) {
    const std::string candidate = (directory.empty() ? std::string(".") : directory) + "/" + program;
    // Found: its path; not here: the next directory (GTEST_SKIP or TAVRIN_REQUIRE_PEERS after the last).
    if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) return candidate;
  }
  if (peers_required()) {  // TAVRIN_REQUIRE_PEERS=1
    std::string reason = program + " is not installed (";
    if (!package.empty()) reason.append("Debian package ").append(package).append("; ");
    reason += "TAVRIN_REQUIRE_PEERS=1: every peer must be installed)";
    GTEST_MESSAGE_AT_(__FILE__, __LINE__, reason.c_str(), ::testing::TestPartResult::kFatalFailure);
  }
  return std::nullopt;
}

std::optional<std::string> program_path(const std::string& program) { return detail::look_up_program(program, {}); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void stop_peer_process(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int wait = 0; wait < 100 && ::kill(pid, 0) == 0; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
}

std::vector<std::vector<std::string>> tab_rows(const std::string& text, size_t columns) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : lines_of(text)) {
    std::vector<std::string> row;
    std::stringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '\t')) row.push_back(cell);
    row.resize(columns);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace tavrin::test
