// Peer program look-ups for tests.
#include "support/peer_programs.hpp"

#include <cstdio>
#include <cstdlib>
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

}  // namespace tavrin::test
