// Starting and stopping coturn's turnserver as a STUN server.
#include "coturn_peer.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "nat/stun_writer.hpp"
#include "support/peer_programs.hpp"
#include "support/udp_socket.hpp"

namespace tavrin::test {
CoturnPeer::CoturnPeer(bool secure) {
  start(std::string(" --no-tcp --stun-only") + (secure ? " --secure-stun" : ""));
}

CoturnPeer::CoturnPeer(const Turn& turn) {
  // Relay addresses on loopback, and loopback peers allowed (coturn refuses
  // them by default with 403 on CreatePermission).
  start(" --verbose --relay-ip=127.0.0.1 --allow-loopback-peers --no-multicast-peers " + turn.options);
}

void CoturnPeer::start(const std::string& mode) {
  dir_ = std::filesystem::temp_directory_path() /
         ("tavrin-coturn-" + std::to_string(::getpid()) + "-" +
          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir_);
  port_ = ports_.held() ? ports_.first() : 0;
  if (port_ == 0) {
    error_ = "no free block of loopback ports";
    return;
  }
  // No configuration file (-n): everything is on the command line. Loopback
  // only, no TLS or DTLS, no RFC 5780 second port, no admin CLI.
  std::string command = "turnserver -n -o --listening-ip=127.0.0.1 --listening-port=" + std::to_string(port_) +
                        " --no-tls --no-dtls --no-cli --no-rfc5780 --fingerprint"
                        " --lt-cred-mech --user=" + std::string(kUser) + ":" + kPassword + " --realm=" + kRealm +
                        " --userdb=" + (dir_ / "turndb").string() + " --pidfile=" + (dir_ / "turnserver.pid").string() +
                        " --log-file=" + (dir_ / "turnserver.log").string() + " --simple-log --log-binding" + mode;
  command += " > " + (dir_ / "start.log").string() + " 2>&1 < /dev/null";
  if (std::system(command.c_str()) != 0) {
    error_ = "turnserver did not start: " + read_text_file(dir_ / "start.log");
    return;
  }
  for (int wait = 0; wait < 100 && pid_ <= 0; ++wait) {
    const std::string pid_text = read_text_file(dir_ / "turnserver.pid");
    pid_ = pid_text.empty() ? 0 : std::atoi(pid_text.c_str());
    if (pid_ <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (pid_ <= 0) {
    error_ = "turnserver wrote no pid file: " + log_tail();
    return;
  }
  // Ready once it answers a Binding request (an error answer counts); on a
  // loaded machine (the whole suite in parallel) that can take seconds.
  UdpSocket socket(*util::SocketAddress::parse("127.0.0.1:0"));
  nat::StunWriter probe(nat::StunClass::Request, nat::stun_method::Binding, {0x70, 0x72, 0x6f, 0x62, 0x65});
  const auto request = std::move(probe).take();
  for (int attempt = 0; attempt < 150; ++attempt) {
    socket.send_to(request, address());
    if (socket.receive(util::Duration::from_millis(100))) return;
  }
  error_ = "turnserver does not answer on its port: " + log_tail();
}

CoturnPeer::~CoturnPeer() {
  stop_peer_process(pid_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

util::SocketAddress CoturnPeer::address() const {
  return *util::SocketAddress::parse("127.0.0.1:" + std::to_string(port_));
}

std::string CoturnPeer::log() const { return read_text_file(dir_ / "turnserver.log"); }

std::string CoturnPeer::log_tail() const {
  std::string log = this->log();
  return log.size() > 2000 ? log.substr(log.size() - 2000) : log;
}

}  // namespace tavrin::test
