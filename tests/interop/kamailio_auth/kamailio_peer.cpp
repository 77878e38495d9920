// Starting and stopping the kamailio registrar.
#include "kamailio_peer.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/peer_programs.hpp"

namespace tavrin::test {
namespace {

// A loopback port free for both UDP and TCP just now.
uint16_t free_port() {
  // The TCP socket takes a port the kernel picks, and the same number is then tried for UDP while
  // TCP still holds it. If UDP is taken, the next round draws another port.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks bind for a free one; getsockname writes the choice back here for the
    // UDP bind.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length);
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const bool udp_free = ::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(udp);
    ::close(tcp);
    if (udp_free) return ntohs(address.sin_port);
  }
  // Zero is no usable port, so the constructor reads it as failure.
  return 0;
}

// A file that can't be opened gives an empty string, which the constructor's pid check relies on.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether a TCP connection to the port is accepted.
bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// A failed step sets error_ and returns early. pid_ stays 0 until the pid file is read, so
// running() is false for failures before that.
KamailioPeer::KamailioPeer(const std::vector<std::string>& defines) {
  const std::filesystem::path data = std::filesystem::path(TAVRIN_TEST_DATA_DIR);
  // The process id separates test processes running side by side, the clock count separates peers
  // within one process.
  dir_ = std::filesystem::temp_directory_path() /
         ("tavrin-kamailio-" + std::to_string(::getpid()) + "-" +
          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir_ / "dbtext");
  std::filesystem::copy(data / "dbtext", dir_ / "dbtext", std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  port_ = free_port();
  if (port_ == 0) {
    error_ = "no free loopback port";
    return;
  }
  std::string config = read_file(data / "kamailio.cfg");
  for (auto [key, value] : {std::pair<std::string, std::string>{"PORT_HERE", std::to_string(port_)},
                            std::pair<std::string, std::string>{"RUNDIR_HERE", dir_.string()}}) {
    // The search resumes where the value was put in, so a value must not contain its own key or
    // the loop would never end.
    for (size_t at = config.find(key); at != std::string::npos; at = config.find(key, at)) config.replace(at, key.size(), value);
  }
  // The temporary stream closes at the end of this statement, so the file is complete before
  // kamailio reads it.
  std::ofstream(dir_ / "kamailio.cfg") << config;

  std::string command = "kamailio -f " + (dir_ / "kamailio.cfg").string() + " -P " + (dir_ / "kamailio.pid").string() +
                        " -E -m 32 -M 4 -w " + dir_.string();
  for (const std::string& define : defines) command += " -A " + define;
  command += " > " + (dir_ / "kamailio.log").string() + " 2>&1 < /dev/null";
  if (std::system(command.c_str()) != 0) {
    error_ = "kamailio did not start: " + log_tail();
    return;
  }
  const std::string pid_text = read_file(dir_ / "kamailio.pid");
  pid_ = pid_text.empty() ? 0 : std::stoi(pid_text);
  if (pid_ <= 0) {
    error_ = "kamailio wrote no pid file";
    return;
  }
  // Having a pid doesn't yet mean listening: probe up to 100 times, 50 ms apart, about 5 s.
  for (int wait = 0; wait < 100 && !accepts(port_); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // pid_ stays set here, so callers must check error() as well as running().
  if (!accepts(port_)) error_ = "kamailio does not listen on its port: " + log_tail();
}

KamailioPeer::~KamailioPeer() {
  stop_peer_process(pid_);
  // The non-throwing overload keeps a failed removal from escaping the destructor; the process is
  // stopped before its directory goes.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

util::SocketAddress KamailioPeer::address() const {
  return *util::SocketAddress::parse("127.0.0.1:" + std::to_string(port_));
}

std::string KamailioPeer::rpc(const std::string& command) const {
  const std::string line = "kamcmd -s unixs:" + (dir_ / "kamailio_ctl").string() + " " + command + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(line.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

std::string KamailioPeer::log_tail() const {
  std::string log = read_file(dir_ / "kamailio.log");
  // Cuts by bytes, so the first line may be partial: a 5000-byte log is returned from offset 3000.
  return log.size() > 2000 ? log.substr(log.size() - 2000) : log;
}

}  // namespace tavrin::test
