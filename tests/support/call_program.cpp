// CallProgram.
#include "support/call_program.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/peer_programs.hpp"

namespace tavrin::test {

CallProgram::CallProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& password) {
  command_ = program;
  for (const std::string& argument : arguments) command_ += " " + argument;
  const std::string output = dir_.file("output.txt");
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    if (!password.empty()) ::setenv("TAVRIN_PASSWORD", password.c_str(), 1);
    std::FILE* out = std::freopen(output.c_str(), "w", stdout);
    (void)out;
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    std::FILE* in = std::freopen("/dev/null", "r", stdin);
    (void)in;
    std::vector<char*> raw;
    for (std::string& argument : argv) raw.push_back(argument.data());
    raw.push_back(nullptr);
    ::execv(program.c_str(), raw.data());
    ::_exit(127);
  }
}

CallProgram::~CallProgram() {
  if (pid_ > 0 && !wait(0)) {
    ::kill(pid_, SIGTERM);
    if (!wait(3000)) {
      ::kill(pid_, SIGKILL);
      (void)wait(3000);
    }
  }
}

std::optional<std::string> CallProgram::listening(int wait_ms) {
  if (!printed("listening ", wait_ms)) return std::nullopt;
  for (const std::string& line : lines_of(output())) {
    if (line.starts_with("listening ")) return line.substr(10);
  }
  return std::nullopt;
}

std::optional<int> CallProgram::wait(int wait_ms) {
  for (int waited = 0; !status_ && pid_ > 0; waited += 20) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (waited >= wait_ms) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

bool CallProgram::printed(const std::string& prefix, int wait_ms) {
  for (int waited = 0;; waited += 20) {
    for (const std::string& line : lines_of(output())) {
      if (line.starts_with(prefix)) return true;
    }
    if (waited >= wait_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool CallProgram::shows(const std::string& text, int wait_ms) {
  for (int waited = 0;; waited += 20) {
    if (output().find(text) != std::string::npos) return true;
    if (waited >= wait_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void CallProgram::interrupt() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGINT);
}

std::string CallProgram::output() const { return read_text_file(dir_.path() / "output.txt"); }

std::vector<CallResult> CallProgram::results() const {
  std::vector<CallResult> results;
  for (const std::string& line : lines_of(output())) {
    if (!line.starts_with("result ")) continue;
    CallResult fields;
    std::stringstream words(line.substr(7));
    for (std::string word; words >> word;) {
      const size_t equals = word.find('=');
      if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    results.push_back(std::move(fields));
  }
  return results;
}

}  // namespace tavrin::test
