// openssl s_server / s_client as a DTLS-SRTP peer, and the loopback socket.
#include "openssl_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <cstdio>
#include <thread>

#include "support/peer_programs.hpp"

// Runs the openssl command line as a child process and carries a DTLS session's datagrams to it
// over loopback. The constructor makes the certificate, start spawns openssl with its output going
// to a file, and the later queries read those files and not the process, so output can still be
// read after stop. LoopbackUdp::run alternates between sending, receiving and timers until the
// handshake ends. Callers check ok() before they start the peer.
extern char** environ;

namespace tavrin::test {

// The clock is monotonic, so a change of the wall time cannot fire or delay a session timer; the
// values mean something only relative to each other.
util::Instant steady_now() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return util::Instant::from_offset(
      util::Duration::from_nanos(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count())));
}

OpensslPeer::OpensslPeer() {
  if (!dir_.made()) {
    error_ = "no run directory";
    return;
  }
  // The -nodes option leaves the key unencrypted, so the openssl started later does not stop to
  // ask for a pass phrase. Output is discarded, which leaves the exit status as the only sign of
  // failure.
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" +
                              (dir() / "peer.key").string() + "' -out '" + (dir() / "peer.crt").string() +
                              "' -days 30 -sha256 -subj /CN=openssl-peer >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) error_ = "openssl could not make a certificate";
}

OpensslPeer::~OpensslPeer() {
  stop();
}

std::string OpensslPeer::fingerprint() const {
  const auto text =
      command_output("openssl x509 -noout -fingerprint -sha256 -in '" + (dir() / "peer.crt").string() + "'");
  if (!text) return {};
  // Only the part after the equals sign is kept: "sha256 Fingerprint=AB:CD" becomes "sha-256
  // AB:CD", whatever the label's spelling.
  const auto equals = text->find('=');
  if (equals == std::string::npos) return {};
  std::string digest = text->substr(equals + 1);
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) digest.pop_back();
  return "sha-256 " + digest;
}

bool OpensslPeer::start(const std::vector<std::string>& arguments) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  // If the child kept a copy of the write end, it would never see end of input when stop closes
  // ours.
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  const std::string out = (dir() / "peer.out").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order added, so this must follow the open for errors to land in the
  // same file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> argv_strings = {"openssl"};
  argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
  // These pointers refer into argv_strings, which must stay unchanged until the spawn returns.
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[0]);
  // posix_spawnp returns an error number and not -1. The members are set only on success, so after
  // a failure stop has nothing new to end.
  if (rc != 0) {
    ::close(pipe_fds[1]);
    return false;
  }
  pid_ = pid;
  stdin_fd_ = pipe_fds[1];
  return true;
}

// Can be called again: -1 and 0 mark the pipe and the process as already dealt with, so the
// destructor does nothing after an explicit stop.
void OpensslPeer::stop() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Allows 100 waits of 20 ms, about 2 seconds, for TERM to work before KILL; waitpid also reaps
  // the child.
  for (int wait = 0; wait < 100; ++wait) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = 0;
}

// Opens the file anew on each call, so it returns what has been written so far, or an empty string
// if there is no file.
std::string OpensslPeer::output() const {
  std::ifstream in(dir() / "peer.out");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool OpensslPeer::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, for text that arrived during the final sleep.
  return output().find(text) != std::string::npos;
}

std::optional<std::string> OpensslPeer::keying_material() const {
  static const std::regex pattern("Keying material: ([0-9A-Fa-f]+)");
  const std::string text = output();
  std::smatch match;
  if (!std::regex_search(text, match, pattern)) return std::nullopt;
  std::string hex = match[1];
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

LoopbackUdp::LoopbackUdp() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a free port, which getsockname then reports.
  sockaddr_in address = loopback(0);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

LoopbackUdp::~LoopbackUdp() {
  if (fd_ >= 0) ::close(fd_);
}

void LoopbackUdp::run(dtls::DtlsSession& session, std::optional<uint16_t> peer_port,
                      std::chrono::milliseconds timeout, std::vector<dtls::DtlsEvent>& events) {
  if (peer_port) peer_ = loopback(*peer_port);
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Drains the session even when no peer is known yet; datagrams polled then are dropped.
  auto flush = [&] {
    while (auto datagram = session.poll_transmit()) {
      if (peer_) {
        ::sendto(fd_, datagram->data(), datagram->size(), 0, reinterpret_cast<const sockaddr*>(&*peer_),
                 sizeof *peer_);
      }
    }
    while (auto event = session.poll_event()) events.push_back(std::move(*event));
  };
  flush();
  while (std::chrono::steady_clock::now() < until) {
    if (session.state() != dtls::DtlsState::Handshaking) break;
    pollfd p{fd_, POLLIN, 0};
    // The wait is capped at 20 ms so that the timer below still runs, and lost flights are sent
    // again, when nothing arrives.
    if (::poll(&p, 1, 20) > 0) {
      uint8_t buffer[2048];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n > 0) {
        // Only the first sender is learnt; later datagrams do not change the destination.
        if (!peer_) peer_ = from;
        session.handle_datagram(std::span<const uint8_t>(buffer, static_cast<size_t>(n)), steady_now());
      }
    }
    session.handle_timeout(steady_now());
    flush();
  }
  flush();
}

uint16_t free_udp_port() {
  // The probe closes its socket on return, which leaves the port for the peer to bind.
  LoopbackUdp probe;
  return probe.port();
}

bool udp_port_listening(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X ", port);
  while (std::getline(in, line)) {
    if (line.find("0100007F" + std::string(wanted)) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tavrin::test
