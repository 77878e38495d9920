// BaresipPeer.
#include "support/baresip_peer.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "support/peer_programs.hpp"
#include "support/tone_measure.hpp"
#include "support/udp_socket.hpp"

namespace tavrin::test {
namespace {

// Runs baresip as a child process that plays a tone into calls, and lets a test steer it and read
// back what it logged and recorded. Construction writes the tone, then start_once() picks ports,
// writes the configuration, forks and waits for the control port, with up to five attempts.
// Commands travel as JSON netstrings over a new TCP connection each time, while the log and the
// recordings are read from the run directory. The process id ties these together: it is positive
// only while there is a child to reap, and stop() relies on that.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Binding to port 0 lets the kernel choose, and getsockname() reads the choice back. The socket is
// closed again, so the port is not reserved. A result of 0 means that a step failed.
uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// A connected TCP socket to the port, or -1.
int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Lets replies be matched as fixed text however the JSON is spaced. Spaces inside string values go
// too, so "Call established" reads "Callestablished" in a reply.
std::string without_spaces(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

std::string config_text(const std::filesystem::path& dir, uint16_t sip, uint16_t ctrl, uint16_t rtp_min,
                        uint16_t rtp_max, const BaresipSettings& settings) {
  const std::string d = dir.string();
  const uint32_t source_rate = settings.source_rate;
  const bool rtcp_mux = settings.rtcp_mux;
  const std::string& host = settings.host;
  const std::string source_rate_line = source_rate != 0 ? "ausrc_srate " + std::to_string(source_rate) + "\n" : "";
  return "poll_method epoll\n"
         "sip_listen " + host + ":" + std::to_string(sip) + "\n"
         "sip_transports udp\n"
         "call_local_timeout 120\n"
         "call_max_calls 4\n"
         "audio_path /usr/share/baresip\n"
         "audio_source aufile," + d + "/tone.wav\n"
         "audio_player aubridge,nil\n"
         "audio_alert aubridge,nil\n"
         "audio_level no\n" +
         source_rate_line +
         "ausrc_format s16\nauplay_format s16\nauenc_format s16\naudec_format s16\n"
         "rtp_ports " + std::to_string(rtp_min) + "-" + std::to_string(rtp_max) + "\n"
         "rtcp_mux " + std::string(rtcp_mux ? "yes" : "no") + "\n"
         "jitter_buffer_delay 5-10\n"
         "rtp_stats no\n"
         "net_interface " + host + "\n"
         "dns_server 127.0.0.1:53\n"
         "opus_stereo no\n"
         "opus_sprop_stereo no\n"
         "module_path /usr/lib/baresip/modules\n"
         "module g711.so\nmodule opus.so\nmodule srtp.so\nmodule dtls_srtp.so\n"
         "module aufile.so\nmodule aubridge.so\nmodule sndfile.so\n" +
         std::string(settings.ice ? "module ice.so\n" : "") +
         "module_tmp account.so\n"
         "module_app menu.so\nmodule_app ctrl_tcp.so\n"
         "ctrl_tcp_listen 127.0.0.1:" + std::to_string(ctrl) + "\n"
         "snd_path " + d + "/snd\n";
}

}  // namespace

bool BaresipPeer::only_loopback_network() {
  // /proc/net/dev lists the interfaces of the reader's own namespace
  // (/sys/class/net shows those of the namespace sysfs was mounted in).
  const std::vector<std::string> lines = lines_of(read_text_file("/proc/net/dev"));
  std::vector<std::string> names;
  // The first two lines are column headings. In "    lo: 0" the name starts at 4 and the colon is
  // at 6, which yields "lo". If no interface is found the list is empty and the answer is false.
  for (size_t i = 2; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    const size_t start = lines[i].find_first_not_of(' ');
    if (colon != std::string::npos && start < colon) names.push_back(lines[i].substr(start, colon - start));
  }
  return names == std::vector<std::string>{"lo"};
}

// Failures are reported through error_ rather than thrown. After five failed attempts it holds the
// message of the last one.
BaresipPeer::BaresipPeer(const BaresipSettings& settings) {
  if (!dir_.made()) {
    error_ = "no run directory";
    return;
  }
  // The configuration names this directory as snd_path, and recorded() searches it.
  std::filesystem::create_directories(dir_.path() / "snd");
  const uint32_t rate = settings.tone_rate;
  // Widening the rate first makes the sample count a size_t product: 48000 Hz for 10 seconds is
  // 480000 samples.
  if (!write_pcm16_wav(dir_.path() / "tone.wav", tone(size_t{rate} * settings.tone_seconds, settings.tone_hz, 10000, rate),
                       rate)) {
    error_ = "could not write the tone file";
    return;
  }
  // A port found free can be taken by another test's process before
  // baresip binds it: baresip then ends at once, and starts again on others.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start_once(settings)) return;
  }
}

// False asks the constructor for another attempt on new ports; true means that no further attempt
// would help, which is not the same as success, so error_ must be looked at as well.
bool BaresipPeer::start_once(const BaresipSettings& settings) {
  error_.clear();
  host_ = settings.host;
  sip_port_ = free_udp_port();
  ctrl_port_ = free_tcp_port();
  rtp_.reset();  // the block of an attempt that failed goes first
  rtp_ = std::make_unique<UdpPortBlock>();
  if (sip_port_ == 0 || ctrl_port_ == 0 || !rtp_->held()) {
    error_ = "no free loopback ports";
    return false;
  }
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before the child starts. The same holds for the two files below.
  std::ofstream(dir_.path() / "config") << config_text(dir_.path(), sip_port_, ctrl_port_, rtp_min(), rtp_max(),
                                                       settings);
  std::string account;
  // Without a registrar the account is the peer's own address and regint=0 turns registration off.
  // With one, the account uses the domain and sends through the registrar.
  if (settings.registrar.empty()) {
    account = "<sip:" + settings.user + "@" + settings.host + ":" + std::to_string(sip_port_) +
              ";transport=udp>;regint=0;answermode=auto;";
  } else {
    account = "<sip:" + settings.user + "@" + settings.domain + ";transport=udp>;auth_pass=" + settings.password +
              ";outbound=\"sip:" + settings.registrar + ";transport=udp\";regint=60;answermode=auto;";
  }
  std::ofstream(dir_.path() / "accounts") << account << settings.account_parameters << "\n";
  std::ofstream(dir_.path() / "contacts") << "";

  const std::string config_dir = dir_.path().string();
  const std::string log_file = dir_.file("baresip.log");
  pid_ = ::fork();
  if (pid_ == 0) {
    // Mode "w" empties the file, so after a retry log() shows only the latest attempt.
    std::FILE* out = std::freopen(log_file.c_str(), "w", stdout);
    std::FILE* err = std::freopen(log_file.c_str(), "a", stderr);
    std::FILE* in = std::freopen("/dev/null", "r", stdin);
    (void)out;
    (void)err;
    (void)in;
    ::execlp("baresip", "baresip", "-f", config_dir.c_str(), "-v", "-t", "120", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Ready when ctrl_tcp takes connections (it listens after SIP and RTP are set up).
  for (int wait = 0; wait < 100; ++wait) {
    int status = 0;
    // This also catches a child that could not execute baresip and left with status 127. The child
    // is reaped here, so pid_ is cleared to keep stop() from signalling an id that may be reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "baresip ended at start: " + log();
      return false;
    }
    if (const int fd = connect_to(ctrl_port_); fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (settings.registrar.empty()) return true;
  if (!log_has("200 OK", 5000)) {
    error_ = "baresip did not register: " + log();
    return true;  // it runs: not a port lost to another process
  }
  return true;
}

std::string BaresipPeer::sip_address() const { return host_ + ":" + std::to_string(sip_port_); }

BaresipReply BaresipPeer::command(const std::string& name, const std::string& parameters, int wait_ms) const {
  BaresipReply reply;
  const int fd = connect_to(ctrl_port_);
  if (fd < 0) {
    reply.text = "ctrl_tcp refused the connection";
    return reply;
  }
  const std::string json = "{\"command\":\"" + name + "\",\"params\":\"" + parameters + "\",\"token\":\"tavrin\"}";
  // The length counts the JSON alone, without the colon and comma. The command "dial" with empty
  // parameters makes 47 bytes, sent as "47:{...},".
  const std::string netstring = std::to_string(json.size()) + ":" + json + ",";
  (void)!::send(fd, netstring.data(), netstring.size(), MSG_NOSIGNAL);
  // The response comes at once; events (ringing, established, closed)
  // follow within the wait.
  std::string received;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const bool answered = without_spaces(received).find("\"response\":true") != std::string::npos;
    // Both limits count from the start of the wait. With wait_ms 500, silence ends it at 3500 ms,
    // an answer at 100 ms keeps it reading events until 500, and an answer at 900 ms ends it at
    // once.
    const int64_t left = (answered ? wait_ms : wait_ms + 3000) - elapsed;
    if (left <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the recomputed time left decides
    // whether to stop.
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // Netstrings: "<length>:<json>," one after another.
  for (size_t at = 0; at < received.size();) {
    const size_t colon = received.find(':', at);
    if (colon == std::string::npos) break;
    const size_t length = std::stoul(received.substr(at, colon - at));
    // A last message that arrived only in part is dropped.
    if (colon + 1 + length > received.size()) break;
    const std::string message = without_spaces(received.substr(colon + 1, length));
    reply.text += message + "\n";
    // Only a response decides ok; events merely add their line to the text.
    if (message.find("\"response\":true") != std::string::npos) {
      reply.ok = message.find("\"ok\":true") != std::string::npos;
    }
    // Steps over the payload and its comma: in "5:hello," the colon is at 1, so the next message
    // starts at 1 + 1 + 5 + 1 = 8.
    at = colon + 1 + length + 1;
  }
  return reply;
}

std::string BaresipPeer::log() const { return read_text_file(dir_.path() / "baresip.log"); }

// The log is read before the time is checked, so a wait of 0 still looks once. A wait of 120 looks
// at 0, 50, 100 and 150 ms.
bool BaresipPeer::log_has(const std::string& text, int wait_ms) const {
  for (int waited = 0;; waited += 50) {
    if (log().find(text) != std::string::npos) return true;
    if (waited >= wait_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<WavAudio> BaresipPeer::recorded(const std::string& which) const {
  std::error_code ignored;
  // With the error code, a directory that cannot be opened gives an empty loop and so no
  // recording. The first matching name is taken, in whatever order the directory lists them.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "snd", ignored)) {
    if (entry.path().filename().string().ends_with("-" + which + ".wav")) return read_pcm16_wav(entry.path());
  }
  return std::nullopt;
}

void BaresipPeer::stop() {
  // Besides making a second call harmless, this keeps kill() from getting -1 or 0, which would
  // signal many processes instead of one.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Gives the child about five seconds to end by itself; a nonzero result means it has been
  // reaped.
  for (int wait = 0; wait < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Zero means the child is still running. If the loop already reaped it, waitpid() returns -1 and
  // SIGKILL is not sent.
  if (::waitpid(pid_, &status, WNOHANG) == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

}  // namespace tavrin::test
