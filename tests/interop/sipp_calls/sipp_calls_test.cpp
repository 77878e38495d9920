// Calls against sipp (Debian package sip-tester) on loopback: the endpoint
// runs over a real UDP socket (SocketDriver) and sipp plays the far end from
// a scenario file; sipp's exit status is the verdict. As UAS the endpoint
// rings and sipp cancels (200 to the CANCEL, 487 to the INVITE, sipp's ACK);
// as UAC it places a call that sipp answers with a reliable 183, which the
// endpoint acknowledges with PRACK before the 200, the ACK and the BYE.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/endpoint/endpoint.hpp"
#include "support/peer_programs.hpp"
#include "support/socket_driver.hpp"

namespace tavrin::endpoint {
namespace {

using transaction::TransactionKind;
using util::Duration;

// A loopback UDP port free just now.
uint16_t free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// One sipp run in the foreground of a child process, in a directory of its own.
class SippRun {
 public:
  SippRun(const std::string& scenario, const std::vector<std::string>& arguments) {
    dir_ = std::filesystem::temp_directory_path() / ("tavrin-sipp-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(++runs_));
    std::filesystem::create_directories(dir_);
    port_ = free_udp_port();
    std::vector<std::string> argv = {"sipp"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    for (const std::string& extra :
         {std::string("-sf"), (std::filesystem::path(TAVRIN_TEST_DATA_DIR) / scenario).string(), std::string("-i"),
          std::string("127.0.0.1"), std::string("-p"), std::to_string(port_), std::string("-mi"),
          std::string("127.0.0.1"), std::string("-mp"), std::to_string(free_udp_port()), std::string("-ci"),
          std::string("127.0.0.1"), std::string("-cp"), std::to_string(free_udp_port()), std::string("-t"),
          std::string("u1"), std::string("-m"), std::string("1"), std::string("-timeout"), std::string("20s"),
          std::string("-timeout_error"), std::string("-nostdin"), std::string("-trace_err"),
          std::string("-error_file"), (dir_ / "errors.log").string(), std::string("-trace_msg"),
          std::string("-message_file"), (dir_ / "messages.log").string(), std::string("-trace_logs"),
          std::string("-log_file"), (dir_ / "actions.log").string()}) {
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
  ~SippRun() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  util::SocketAddress address() const { return *util::SocketAddress::parse("127.0.0.1:" + std::to_string(port_)); }
  // The exit status once sipp ended; none while it runs.
  std::optional<int> finished() {
    if (status_) return status_;
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }
  std::string transcript() const {
    std::string out;
    for (const char* name : {"messages.log", "errors.log"}) {
      std::ifstream in(dir_ / name);
      out += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

 private:
  static inline int runs_ = 0;
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  int pid_ = -1;
  std::optional<int> status_;
};

Endpoint make_endpoint() {
  std::array<uint8_t, Endpoint::kEntropySize> entropy{};
  entropy.fill(0x5A);
  return std::move(*Endpoint::create(EndpointConfig{}, entropy));
}

TEST(SippCalls, SippCancelsACallThatRings) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  Endpoint endpoint = make_endpoint();
  test::SocketDriver driver(endpoint);
  auto local = driver.bind_udp(1, *util::SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(local);
  SippRun sipp("uac_invite_cancel.xml", {local->to_string(), "-s", "alice"});
  bool cancelled = false;
  driver.on_event = [&](EndpointEvent& event) {
    if (const auto* invite = std::get_if<events::IncomingInvite>(&event)) {
      sip::ResponseBuilder ringing;
      ringing.status = 180;
      ringing = std::move(ringing).with_contact("<sip:alice@" + local->to_string() + ">");
      EXPECT_TRUE(endpoint.respond_invite(TransactionId::of(TransactionKind::InviteServer, invite->transaction),
                                          ringing, driver.now()));
    }
    if (std::holds_alternative<events::IncomingCancel>(event)) cancelled = true;
  };
  driver.run_until([&] { return sipp.finished().has_value(); }, Duration::from_secs(30));
  ASSERT_TRUE(sipp.finished()) << sipp.transcript();
  EXPECT_EQ(*sipp.finished(), 0) << sipp.transcript();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(endpoint.dialogs().live_slots(), 0u);
}

TEST(SippCalls, AReliable183IsAcknowledgedWithPrackBeforeTheCallIsAnsweredAndHungUp) {
  TAVRIN_REQUIRE_PROGRAM("sipp", "sip-tester");
  Endpoint endpoint = make_endpoint();
  test::SocketDriver driver(endpoint);
  auto local = driver.bind_udp(1, *util::SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(local);
  SippRun sipp("uas_reliable_183.xml", {});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // sipp binds its port
  const util::SocketAddress far = sipp.address();
  auto invite = sip::OutgoingRequest(sip::Method::Invite, *sip::SipUri::parse("sip:bob@" + far.to_string()), 1, far)
                    .with_to("<sip:bob@" + far.to_string() + ">")
                    .with_from("<sip:alice@" + local->to_string() + ">")
                    .with_contact("<sip:alice@" + local->to_string() + ">");
  ASSERT_TRUE(endpoint.send_invite(invite, driver.now()));
  int reliable = 0;
  bool hung_up = false;
  driver.on_event = [&](EndpointEvent& event) {
    if (const auto* provisional = std::get_if<events::ReliableProvisional>(&event)) {
      ++reliable;
      EXPECT_TRUE(endpoint.send_prack(provisional->provisional, {}, driver.now()));
    } else if (const auto* established = std::get_if<events::Established>(&event)) {
      EXPECT_TRUE(endpoint.acknowledge(established->dialog, {}, driver.now()));
      EXPECT_TRUE(endpoint.send_bye(established->dialog, sip::DialogRequest(sip::Method::Bye), driver.now()));
    } else if (const auto* response = std::get_if<events::Response>(&event)) {
      if (response->status.value == 200 && response->response.bytes().find("BYE\r\n") != std::string_view::npos) {
        hung_up = true;
      }
    }
  };
  driver.run_until([&] { return sipp.finished().has_value(); }, Duration::from_secs(30));
  ASSERT_TRUE(sipp.finished()) << sipp.transcript();
  EXPECT_EQ(*sipp.finished(), 0) << sipp.transcript();
  EXPECT_EQ(reliable, 1);  // sipp's resends of the 183 are repeats
  EXPECT_TRUE(hung_up);
}

}  // namespace
}  // namespace tavrin::endpoint
