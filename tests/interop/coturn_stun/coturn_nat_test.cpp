// The stack's NAT engines against coturn on loopback. The prober asks two
// STUN-only instances: its Binding requests are answered; stopping the
// current instance (SIGSTOP to its process id) moves every waiting socket to
// the other within 5.5 s with ServerChanged; stopping both gives one
// AllServersFailed; starting one again (SIGCONT), the next answer clears it,
// so that the next total failure is reported again. The relays allocate for
// a media socket over UDP and over a TCP connection the test holds, send
// the keep-alive, hand the allocation to a shared relay whose user permits a
// peer and hears it, and take it back: the peer's data, which coturn still
// relays, is no longer delivered, and no CreatePermission goes out again in
// 250 s of the relays' time (coturn's log shows none). The prober's clock
// may run ahead of the real one, so that skips and refreshes come without
// waiting for them; the whole run takes about 30 s.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coturn_peer.hpp"
#include "engine/nat/nat_prober.hpp"
#include "engine/nat/stack_relays.hpp"
#include "nat/shared_relay.hpp"
#include "support/peer_programs.hpp"
#include "support/udp_socket.hpp"

namespace tavrin::test {
namespace {

namespace pe = nat::prober_events;
using util::Duration;

const util::SocketAddress kLoopbackAny = *util::SocketAddress::parse("127.0.0.1:0");

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The process id of the turnserver this test started on `port`, read from
// the command lines in /proc; 0 when there is none.
int turnserver_pid(uint16_t port) {
  const std::string wanted = "--listening-port=" + std::to_string(port);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string command = read_text_file(entry.path() / "cmdline");
    size_t at = 0;
    bool server = false, on_port = false;
    while (at < command.size()) {
      const size_t end = command.find('\0', at);
      const std::string argument = command.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (at == 0) server = std::filesystem::path(argument).filename() == "turnserver";
      on_port = on_port || argument == wanted;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (server && on_port) return std::stoi(name);
  }
  return 0;
}

// Stops and starts one coturn instance by its process id; started again
// when it goes, so that the instance's own stop can end it.
class Pausable {
 public:
  explicit Pausable(const CoturnPeer& peer) : pid_(turnserver_pid(peer.address().port)) {}
  ~Pausable() { start(); }
  bool found() const { return pid_ > 0; }
  // Returns once every thread of the process has stopped, so that nothing
  // sent afterwards is answered.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGSTOP);
    for (int wait = 0; wait < 200 && !all_stopped(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void start() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

 private:
  // The state letter of every thread in /proc is T.
  bool all_stopped() const {
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      const std::string stat = read_text_file(task.path() / "stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
    }
    return !error;
  }

  int pid_ = 0;
};

// The prober joined to real sockets; its clock is the monotonic one plus a
// skew the test may move forward.
struct ProberWire {
  endpoint::SeededRng rng{std::array<uint8_t, 32>{9}, false};
  engine::NatProber prober;
  std::vector<std::unique_ptr<UdpSocket>> sockets;
  std::vector<nat::ProberEvent> events;
  Duration skew;

  explicit ProberWire(const util::SocketAddress& first) : prober(first, rng) {}
  util::Instant now() const { return util::monotonic_now().saturating_add(skew); }
  util::SocketAddress add(bool media) {
    sockets.push_back(std::make_unique<UdpSocket>(kLoopbackAny));
    const util::SocketAddress local = sockets.back()->local();
    prober.add_socket(local, media, now());
    return local;
  }
  void step() {
    prober.handle_timeouts(now());
    while (auto datagram = prober.pop_outgoing()) {
      for (auto& socket : sockets) {
        if (socket->local() == datagram->source) socket->send_to(datagram->bytes, datagram->destination);
      }
    }
    for (auto& socket : sockets) {
      while (auto received = socket->receive(Duration::from_millis(1))) {
        prober.receive_datagram(socket->local(), received->source, received->bytes, now());
      }
    }
    while (auto event = prober.pop_event()) events.push_back(std::move(*event));
  }
  // Steps until `done` or `seconds` pass; whether it held.
  template <typename Done>
  bool run(Done done, double seconds) {
    const util::Instant end = util::monotonic_now().saturating_add(Duration::from_millis(uint64_t(seconds * 1000)));
    while (!done()) {
      if (util::monotonic_now() > end) return false;
      step();
    }
    return true;
  }
  bool mapped(const util::SocketAddress& socket) const {
    const auto state = prober.mapping_state(socket);
    return state && state->kind == nat::MappingState::Kind::Mapped;
  }
  template <typename Event>
  size_t count() const {
    size_t n = 0;
    for (const auto& event : events) n += std::holds_alternative<Event>(event);
    return n;
  }
};

TEST(CoturnNat, ProberFailsOverAndReportsAllServersFailedOnce) {
  TAVRIN_REQUIRE_PROGRAM("turnserver", "coturn");
  CoturnPeer a(false), b(false);
  ASSERT_TRUE(a.error().empty()) << a.error();
  ASSERT_TRUE(b.error().empty()) << b.error();
  Pausable pause_a(a), pause_b(b);
  ASSERT_TRUE(pause_a.found() && pause_b.found());
  ProberWire wire(a.address());
  wire.prober.push_server_if_new(b.address());

  // Answered by the first server.
  const auto s1 = wire.add(true);
  ASSERT_TRUE(wire.run([&] { return wire.mapped(s1); }, 3)) << a.log_tail();
  EXPECT_EQ(wire.prober.mapped_address(s1), s1);  // no NAT on loopback
  ASSERT_EQ(wire.count<pe::FirstMapping>(), 1u);

  // The current server stops: two waiting sockets move to the other at
  // once when the first of them gives up, within 5.5 s.
  pause_a.stop();
  const util::Instant stopped = util::monotonic_now();
  const auto s2 = wire.add(true);
  const auto s3 = wire.add(true);
  ASSERT_TRUE(wire.run([&] { return wire.prober.entry(s2)->server == b.address() &&
                                    wire.prober.entry(s3)->server == b.address(); }, 8));
  EXPECT_LE(util::monotonic_now().saturating_since(stopped), Duration::from_millis(5800));
  ASSERT_TRUE(wire.run([&] { return wire.mapped(s2) && wire.mapped(s3); }, 3)) << b.log_tail();
  ASSERT_EQ(wire.count<pe::ServerChanged>(), 1u);
  for (const auto& event : wire.events) {
    if (const auto* changed = std::get_if<pe::ServerChanged>(&event)) {
      EXPECT_EQ(changed->previous, a.address());
      EXPECT_EQ(changed->server, b.address());
    }
  }

  // Both stopped: one AllServersFailed, naming the last to fail.
  pause_b.stop();
  const auto s4 = wire.add(true);
  const auto s5 = wire.add(true);
  ASSERT_TRUE(wire.run([&] { return wire.count<pe::Unanswered>() == 2; }, 8))
      << wire.count<pe::FirstMapping>() << " first mappings, " << wire.count<pe::AllServersFailed>() << " all failed";
  wire.run([] { return false; }, 0.5);
  ASSERT_EQ(wire.count<pe::AllServersFailed>(), 1u);
  for (const auto& event : wire.events) {
    if (const auto* failed = std::get_if<pe::AllServersFailed>(&event)) {
      EXPECT_EQ(failed->last, b.address());
    }
  }

  // The first server starts again; with both skips over, a signalling
  // socket asks the list's first server and its answer clears the report.
  pause_a.start();
  wire.skew = wire.skew.saturating_add(Duration::from_secs(31));
  const auto s6 = wire.add(false);
  ASSERT_TRUE(wire.run([&] { return wire.mapped(s6); }, 3)) << a.log_tail();
  // It stops again and a media socket's request fails at both: reported
  // again.
  pause_a.stop();
  const auto s7 = wire.add(true);
  ASSERT_TRUE(wire.run([&] { return wire.count<pe::AllServersFailed>() == 2; }, 14));
  EXPECT_FALSE(wire.mapped(s7));
  EXPECT_FALSE(wire.mapped(s4));
  EXPECT_FALSE(wire.mapped(s5));
  EXPECT_TRUE(wire.mapped(s1));
}

// A TCP connection to the TURN server that the test holds.
class TcpConnection {
 public:
  explicit TcpConnection(const util::SocketAddress& server) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_storage address{};
    const size_t length = server.to_sockaddr(address);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(length)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~TcpConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() const { return fd_ >= 0; }
  void send(std::span<const uint8_t> bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  std::vector<uint8_t> receive(Duration wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.as_millis())) <= 0) return {};
    uint8_t buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::vector<uint8_t>(buffer, buffer + n) : std::vector<uint8_t>{};
  }

 private:
  int fd_ = -1;
};

// The relays joined to coturn from one media socket, over UDP or over a
// TCP connection; the relays' clock runs `skew` ahead of the real one.
struct RelayWire {
  bool over_stream;
  util::SocketAddress server;
  UdpSocket media{kLoopbackAny};
  std::unique_ptr<TcpConnection> tcp;
  engine::StackRelays relays;
  std::vector<nat::RelayOutcome> events;
  std::vector<std::vector<uint8_t>> sent;
  size_t unclaimed = 0;  // what came from the server that the relays did not take
  Duration skew;

  RelayWire(const util::SocketAddress& turn, bool stream)
      : over_stream(stream),
        server(turn),
        tcp(stream ? std::make_unique<TcpConnection>(turn) : nullptr),
        relays(turn, CoturnPeer::kUser,
               std::span(reinterpret_cast<const uint8_t*>(CoturnPeer::kPassword),
                         std::char_traits<char>::length(CoturnPeer::kPassword)),
               stream, std::array<uint8_t, 32>{3}) {}
  util::Instant now() const { return util::monotonic_now().saturating_add(skew); }
  void send(std::span<const uint8_t> bytes) {
    if (tcp) {
      tcp->send(bytes);
    } else {
      media.send_to(bytes, server);
    }
  }
  // Bytes from the server (a datagram, or what the connection carried).
  std::vector<uint8_t> receive(Duration wait) {
    if (tcp) return tcp->receive(wait);
    auto datagram = media.receive(wait);
    return datagram && datagram->source == server ? datagram->bytes : std::vector<uint8_t>{};
  }
  void step() {
    relays.handle_timeouts(now());
    while (auto transmit = relays.pop_transmit()) {
      EXPECT_EQ(transmit->over_stream, over_stream);
      send(transmit->payload);
      sent.push_back(std::move(transmit->payload));
    }
    if (const auto bytes = receive(Duration::from_millis(2)); !bytes.empty()) {
      if (tcp) {
        EXPECT_FALSE(relays.receive_stream_bytes(media.local(), bytes, now()).has_value());
      } else if (!relays.receive_datagram(media.local(), server, bytes, now())) {
        ++unclaimed;
      }
    }
    while (auto event = relays.pop_event()) events.push_back(std::move(*event));
  }
  template <typename Done>
  bool run(Done done, double seconds) {
    const util::Instant end = util::monotonic_now().saturating_add(Duration::from_millis(uint64_t(seconds * 1000)));
    while (!done()) {
      if (util::monotonic_now() > end) return false;
      step();
    }
    return true;
  }
};

bool is_binding_indication(const std::vector<uint8_t>& bytes) {
  const auto message = nat::StunMessage::parse_exact(bytes);
  return message && message->method() == nat::stun_method::Binding && message->stun_class() == nat::StunClass::Indication;
}

TEST(CoturnNat, RelaysAllocateKeepAliveHandOverAndTakeBack) {
  TAVRIN_REQUIRE_PROGRAM("turnserver", "coturn");
  for (const bool over_tcp : {false, true}) {
    SCOPED_TRACE(over_tcp ? "over TCP" : "over UDP");
    CoturnPeer coturn(CoturnPeer::Turn{});
    ASSERT_TRUE(coturn.error().empty()) << coturn.error();
    RelayWire wire(coturn.address(), over_tcp);
    ASSERT_TRUE(wire.media.bound());
    if (over_tcp) {
      ASSERT_TRUE(wire.tcp->open());
    }
    const util::SocketAddress socket = wire.media.local();

    wire.relays.start_allocation(socket, wire.now());
    ASSERT_TRUE(wire.run([&] { return !wire.events.empty(); }, 10)) << coturn.log_tail();
    const auto* allocated = std::get_if<nat::RelayAllocated>(&wire.events[0]);
    ASSERT_NE(allocated, nullptr) << coturn.log_tail();
    EXPECT_EQ(allocated->local, socket);
    EXPECT_TRUE(allocated->relayed.ip.is_loopback());
    if (over_tcp) {
      EXPECT_EQ(allocated->mapped, std::nullopt);
    } else {
      EXPECT_EQ(allocated->mapped, socket);
    }
    const util::SocketAddress relayed = allocated->relayed;

    // The keep-alive, 25 s after the allocation on the relays' clock.
    wire.skew = Duration::from_secs(26);
    wire.sent.clear();
    ASSERT_TRUE(wire.run([&] { return !wire.sent.empty(); }, 2));
    ASSERT_TRUE(is_binding_indication(wire.sent[0]));
    EXPECT_EQ(wire.sent[0].size(), 28u);

    // A call takes it: its user permits the peer and hears it.
    auto handed = wire.relays.hand_over(socket);
    ASSERT_TRUE(handed.has_value());
    auto shared = nat::SharedRelay::create(handed->server, std::move(handed->client));
    UdpSocket peer(kLoopbackAny);
    const std::vector<uint8_t> payload = {'h', 'e', 'l', 'l', 'o'};
    bool heard = false;
    {
      auto user = nat::SharedRelay::register_user(shared);
      shared->permit(user.user_id(), peer.local(), wire.now());
      const util::Instant end = util::monotonic_now().saturating_add(Duration::from_secs(5));
      bool bound = false;
      while (!heard && util::monotonic_now() < end) {
        while (auto bytes = shared->pop_transmit()) wire.send(*bytes);
        if (bound) peer.send_to(payload, relayed);
        const auto bytes = wire.receive(Duration::from_millis(20));
        if (bytes.empty()) continue;
        if (over_tcp) {
          shared->with_client(wire.now(), [&](nat::TurnClient& client) {
            client.push_stream_bytes(bytes);
            while (true) {
              const auto frame = client.receive_stream(wire.now());
              if (!frame || !*frame) break;
              if ((*frame)->kind == nat::TurnReceived::Kind::Data) heard = true;
            }
          });
        } else if (shared->receive_datagram(bytes, wire.now()).kind == nat::TurnReceived::Kind::Data) {
          heard = true;
        }
        while (auto event = shared->pop_event(user.user_id(), wire.now())) {
          if (std::holds_alternative<nat::turn_events::ChannelBound>(*event)) bound = true;
        }
      }
    }
    ASSERT_TRUE(heard) << coturn.log_tail();
    const size_t permissions_before = count_of(coturn.log(), "CREATE_PERMISSION processed, success");
    EXPECT_GE(permissions_before, 1u) << coturn.log_tail();

    // The call ends: the relay comes back.
    auto bare = nat::SharedRelay::into_client(std::move(shared));
    ASSERT_TRUE(std::holds_alternative<nat::BareRelay>(bare));
    auto& back = std::get<nat::BareRelay>(bare);
    wire.relays.take_back(engine::RelayHandOver{std::move(back.client), socket, back.server}, wire.now());
    ASSERT_TRUE(wire.relays.holds_relay(socket));

    // The peer goes on sending; coturn still relays it (its permission
    // lapses only after 300 s), and nobody takes it.
    const size_t unclaimed_before = wire.unclaimed;
    for (int i = 0; i < 5; ++i) {
      peer.send_to(payload, relayed);
      wire.run([] { return false; }, 0.1);
    }
    if (!over_tcp) {
      EXPECT_GE(wire.unclaimed, unclaimed_before + 1);
    }
    // 250 s later on the relays' clock, past the 240 s permission refresh.
    wire.skew = Duration::from_secs(300);
    wire.run([] { return false; }, 1.0);
    EXPECT_EQ(count_of(coturn.log(), "CREATE_PERMISSION processed"), permissions_before) << coturn.log_tail();
    for (const auto& bytes : wire.sent) {
      const auto message = nat::StunMessage::parse_exact(bytes);
      if (message) {
        EXPECT_NE(message->method(), nat::stun_method::CreatePermission);
        EXPECT_NE(message->method(), nat::stun_method::ChannelBind);
      }
    }
    ASSERT_NE(wire.relays.client(socket), nullptr);
    EXPECT_TRUE(wire.relays.client(socket)->permissions().empty());
    EXPECT_EQ(wire.relays.client(socket)->state(), nat::TurnClientState::Allocated);
    EXPECT_EQ(wire.events.size(), 1u);  // no failure since the allocation
  }
}

}  // namespace
}  // namespace tavrin::test
