// CallProgram: the tavrin_call example run as a child process for one test,
// its output (every event line, one "result" line per call, a "done" line)
// gathered in a run directory, and its fields read back; stopped by its
// process id when it outlives the test.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run_directory.hpp"

namespace tavrin::test {

// The key=value fields of one "result" line.
using CallResult = std::map<std::string, std::string>;

class CallProgram {
 public:
  // Starts `program arguments...`; `password`, when given, goes to it in
  // TAVRIN_PASSWORD.
  CallProgram(const std::string& program, const std::vector<std::string>& arguments,
              const std::string& password = "");
  ~CallProgram();
  CallProgram(const CallProgram&) = delete;
  CallProgram& operator=(const CallProgram&) = delete;

  // The "IP:PORT" of its "listening" line, waiting up to `wait_ms` for it.
  std::optional<std::string> listening(int wait_ms = 5000);
  // Its exit status once it ended within `wait_ms` (-1 for a signal).
  std::optional<int> wait(int wait_ms);
  // Whether a line starting with `prefix` was printed, waiting up to `wait_ms`.
  bool printed(const std::string& prefix, int wait_ms = 0);
  // Whether its output holds `text`, waiting up to `wait_ms`.
  bool shows(const std::string& text, int wait_ms = 0);
  // SIGINT: it hangs up every call and ends.
  void interrupt();
  std::string output() const;
  std::vector<CallResult> results() const;
  // The whole command line, for a failure's message.
  const std::string& command() const { return command_; }

 private:
  RunDirectory dir_{"tavrin-call"};
  std::string command_;
  int pid_ = -1;
  std::optional<int> status_;
};

}  // namespace tavrin::test
