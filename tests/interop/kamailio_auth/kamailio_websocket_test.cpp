// The agent against kamailio's websocket module over a real loopback TCP
// connection: the agent's upgrade request is accepted, its framed OPTIONS
// probe is answered over the same connection, and its REGISTER (from the
// rewritten ".invalid" Contact) is challenged and, with the account's
// credentials, accepted. The test reads kamailio's frames itself as a second check of
// what came back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/auth/credentials.hpp"
#include "kamailio_peer.hpp"
#include "support/peer_programs.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ua {
namespace {

constexpr TransportId kWs = 3;

// The agent on one TCP connection: what it hands out is written to the
// socket, what the socket gives is pumped in; kamailio's text frames are
// also read here into the status lines of its answers.
struct WsDriver {
  WsDriver(UserAgent& agent, int fd) : agent(agent), fd(fd) {}

  UserAgent& agent;
  int fd = -1;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::string from_server;  // bytes after kamailio's handshake answer
  bool past_answer = false;
  std::vector<std::string> statuses;

  util::Instant now() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return util::Instant::from_offset(util::Duration::from_millis(static_cast<uint64_t>(ms.count())));
  }

  void flush() {
    while (auto transmit = agent.poll_transmit()) {
      const std::string& bytes = *transmit->bytes;
      ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
  }

  // Reads the server's unmasked frames of up to 65535 bytes into status lines.
  void note_frames(std::string_view bytes) {
    from_server += bytes;
    if (!past_answer) {
      size_t end = from_server.find("\r\n\r\n");
      if (end == std::string::npos) return;
      from_server.erase(0, end + 4);
      past_answer = true;
    }
    while (from_server.size() >= 2) {
      size_t length = static_cast<uint8_t>(from_server[1]) & 0x7F;
      size_t at = 2;
      if (length == 126) {
        if (from_server.size() < 4) return;
        length = static_cast<uint8_t>(from_server[2]) << 8 | static_cast<uint8_t>(from_server[3]);
        at = 4;
      }
      if (from_server.size() < at + length) return;
      std::string payload = from_server.substr(at, length);
      if ((from_server[0] & 0x0F) == 1 && payload.starts_with("SIP/2.0 ")) {
        statuses.push_back(payload.substr(0, payload.find("\r\n")));
      }
      from_server.erase(0, at + length);
    }
  }

  // Pumps until `done` holds or five seconds passed.
  bool run_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      flush();
      if (done()) return true;
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 50) > 0) {
        char buffer[8192];
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return done();
        std::string_view bytes(buffer, static_cast<size_t>(got));
        note_frames(bytes);
        EXPECT_TRUE(agent.pump_input(endpoint::input::Stream{bytes, kWs}, now()));
      }
      agent.tick(now());
    }
    return done();
  }
};

TEST(KamailioWebSocket, ProbeAndRegisterOverWebSocket) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  if (!std::filesystem::exists("/usr/lib/x86_64-linux-gnu/kamailio/modules/websocket.so")) {
    TAVRIN_PEER_MISSING("kamailio's websocket module is not installed (package kamailio-websocket-modules)");
  }
  test::KamailioPeer kamailio({"WITH_WS"});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(kamailio.address().port);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  sockaddr_in mine{};
  socklen_t length = sizeof mine;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length);
  const util::SocketAddress local = *util::SocketAddress::parse("127.0.0.1:" + std::to_string(ntohs(mine.sin_port)));

  std::array<uint8_t, 32> entropy{};
  entropy.fill(0x77);
  auto created = UserAgent::create(endpoint::EndpointConfig{}, entropy);
  ASSERT_TRUE(created);
  UserAgent& agent = *created;
  Account alice = Account::create(*sip::SipUri::parse("sip:alice@sip.test"),
                                  *sip::SipUri::parse("sip:alice@" + local.to_string()),
                                  *sip::SipUri::parse("sip:sip.test"), kamailio.address(), kWs,
                                  sip::TransportProtocol::Ws, util::Duration::from_secs(60))
                      .with_credentials(auth::Credentials::create("alice", std::string_view("alicepw")));
  AccountId id = agent.add_account(std::move(alice));

  WsDriver driver(agent, fd);
  ASSERT_TRUE(agent.pump_input(endpoint::input::Bound{local, kamailio.address(), kWs, sip::TransportProtocol::Ws},
                               driver.now()));
  const std::string host = agent.websocket(kWs)->host;
  EXPECT_EQ(agent.account(id)->contact.text(), "sip:alice@" + host + ";transport=ws");
  ASSERT_TRUE(driver.run_until([&] { return agent.websocket(kWs)->state == WebSocketState::Open; }))
      << kamailio.log_tail();

  // A probe: kamailio serves REGISTER only and refuses the OPTIONS with 403.
  auto probe = agent.probe_server(id, driver.now());
  ASSERT_TRUE(probe);
  std::vector<agent_events::ServerProbed> probed;
  ASSERT_TRUE(driver.run_until([&] {
    while (auto event = agent.pop_event()) {
      if (auto* e = std::get_if<agent_events::ServerProbed>(&*event)) probed.push_back(*e);
    }
    return !probed.empty();
  })) << kamailio.log_tail();
  EXPECT_EQ(probed[0].outcome.kind, ProbeOutcome::Kind::Answered);
  EXPECT_EQ(probed[0].outcome.status.value, 403);

  // The REGISTER is challenged; the agent answers with the account's
  // credentials and the registrar accepts it.
  ASSERT_TRUE(agent.register_account(id, driver.now()));
  ASSERT_TRUE(driver.run_until([&] {
    return std::find(driver.statuses.begin(), driver.statuses.end(), "SIP/2.0 200 OK") != driver.statuses.end();
  })) << kamailio.log_tail();
  EXPECT_EQ(agent.registration_state(id), static_cast<uint8_t>(RegistrationState::Registered));
  EXPECT_EQ(driver.statuses, (std::vector<std::string>{"SIP/2.0 403 Registrar only", "SIP/2.0 401 Unauthorized",
                                                        "SIP/2.0 200 OK"}));
  EXPECT_TRUE(agent.websocket(kWs));
  EXPECT_FALSE(agent.flow_failure_reason(kWs));
  ::close(fd);
}

}  // namespace
}  // namespace tavrin::ua
