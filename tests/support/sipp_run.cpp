// SippRun.
#include "support/sipp_run.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace tavrin::test {

SippRun::SippRun(const std::filesystem::path& scenario, const std::vector<std::string>& arguments) {
  dir_ = std::filesystem::temp_directory_path() /
         ("tavrin-sipp-" + std::to_string(::getpid()) + "-" + std::to_string(++runs_));
  std::filesystem::create_directories(dir_);
  // A port found free can be taken by another test's process before sipp
  // binds it (tests run in parallel): sipp then stops at once, saying so,
  // and starts again on other ports.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    start(scenario, arguments);
    if (!lost_a_port()) return;
  }
}

void SippRun::start(const std::filesystem::path& scenario, const std::vector<std::string>& arguments) {
  status_.reset();
  port_ = free_udp_port();
  std::vector<std::string> argv = {"sipp"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  for (const std::string& extra :
       {std::string("-sf"), scenario.string(), std::string("-i"), std::string("127.0.0.1"), std::string("-p"),
        std::to_string(port_), std::string("-mi"), std::string("127.0.0.1"), std::string("-mp"),
        std::to_string(free_udp_port()), std::string("-ci"), std::string("127.0.0.1"), std::string("-cp"),
        std::to_string(free_udp_port()), std::string("-t"), std::string("u1"), std::string("-m"), std::string("1"),
        std::string("-timeout"), std::string("20s"), std::string("-timeout_error"), std::string("-nostdin"),
        std::string("-trace_err"), std::string("-error_file"), (dir_ / "errors.log").string(),
        std::string("-trace_msg"), std::string("-message_file"), (dir_ / "messages.log").string(),
        std::string("-trace_logs"), std::string("-log_file"), (dir_ / "actions.log").string()}) {
    argv.push_back(extra);
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    std::filesystem::current_path(dir_);
    std::FILE* out = std::freopen("screen.log", "w", stdout);
    std::FILE* err = std::freopen("start.log", "w", stderr);
    (void)out;
    (void)err;
    std::vector<char*> raw;
    for (std::string& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    ::execvp("sipp", raw.data());
    ::_exit(127);
  }
}

bool SippRun::lost_a_port() {
  // sipp binds its sockets before anything else; a refused bind ends it
  // within a few milliseconds.
  for (int waited_ms = 0; waited_ms < 300; waited_ms += 10) {
    if (finished()) break;
    ::usleep(10 * 1000);
  }
  if (!finished()) return false;
  std::ifstream in(dir_ / "start.log");
  const std::string said(std::istreambuf_iterator<char>(in), {});
  return said.find("Unable to bind") != std::string::npos;
}

SippRun::~SippRun() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

util::SocketAddress SippRun::address() const {
  return *util::SocketAddress::parse("127.0.0.1:" + std::to_string(port_));
}

std::optional<int> SippRun::finished() {
  if (status_) return status_;
  int status = 0;
  if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return status_;
}

std::optional<int> SippRun::wait(int ms) {
  for (int waited = 0; waited < ms && !finished(); waited += 50) ::usleep(50 * 1000);
  return finished();
}

std::string SippRun::transcript() const {
  std::string out;
  for (const char* name : {"messages.log", "errors.log", "start.log"}) {
    std::ifstream in(dir_ / name);
    out += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

}  // namespace tavrin::test
