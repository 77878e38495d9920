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
    (void)out;
    std::vector<char*> raw;
    for (std::string& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    ::execvp("sipp", raw.data());
    ::_exit(127);
  }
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

std::string SippRun::transcript() const {
  std::string out;
  for (const char* name : {"messages.log", "errors.log"}) {
    std::ifstream in(dir_ / name);
    out += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

}  // namespace tavrin::test
