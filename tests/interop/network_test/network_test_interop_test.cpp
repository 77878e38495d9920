// Network tests and the STUN server list of a stack driven through the C
// interface over loopback UDP sockets (a signalling socket and a probe
// socket), against coturn and kamailio: a STUN-only coturn answering the
// probe socket (same address and port on loopback), a TURN coturn relaying
// for it, kamailio's registrar answering the OPTIONS probe, a socket that
// never answers with a 2 s deadline, and the server list replaced by another
// coturn instance while the sockets are mapped. Each case runs in well under
// 5 s of real time. Behind a real NAT (three network namespaces, an nftables
// masquerade between the stack's sockets and the servers) the test reports
// the kind of mapping the masquerade makes, and STUN switched off puts the
// registered Contact back at the socket's own address; these run in a few
// seconds each.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ffi/records/support_last_error.hpp"
#include "coturn_peer.hpp"
#include "kamailio_peer.hpp"
#include "support/nat_namespaces.hpp"
#include "support/peer_programs.hpp"
#include "support/peers.hpp"
#include "support/udp_socket.hpp"
#include "tavrin.h"

namespace tavrin::test {
namespace {

struct NetworkTestSeen {
  tavrin_network_test_event_t event{};
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  std::string local;
  std::string mapped;
  uint64_t at_ms = 0;      // the reading of the poll that delivered it
  uint64_t before_ms = 0;  // the reading of the poll before that one
};

struct ServerSeen {
  uint32_t state = 0;
  std::string server;
  std::string previous;
};

// Where one STUN datagram the stack handed out went.
struct StunSent {
  std::string source;
  std::string destination;
};

// A SIP datagram's start line with its CSeq and Contact fields, for a failing
// test's message.
std::string sip_summary(std::span<const uint8_t> bytes) {
  const std::string text(bytes.begin(), bytes.end());
  std::string summary = text.substr(0, text.find("\r\n"));
  for (const char* name : {"\r\nCSeq:", "\r\nContact:"}) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 2)) {
      summary += " |" + text.substr(at + 2, text.find("\r\n", at + 2) - at - 2);
    }
  }
  return summary;
}

struct StackOptions {
  std::string stun;  // empty: nat off
  std::string turn;
  std::string bind = "127.0.0.1:0";  // both sockets' address
};

// One stack on a signalling socket and a probe socket, as an application
// drives it: what the stack queues is sent from the socket it names, what
// arrives is handed in, and the events of each poll are kept.
class NetworkApp {
 public:
  explicit NetworkApp(const StackOptions& options)
      : main_(*util::SocketAddress::parse(options.bind)), probe_(*util::SocketAddress::parse(options.bind)) {
    entropy_.fill(0x71);
    media_seed_.fill(0x72);
    main_text_ = main_.local().to_string();
    probe_text_ = probe_.local().to_string();
    tavrin_stack_config_t c{};
    c.size = sizeof c;
    c.event_callback = &NetworkApp::on_event;
    c.event_user_data = this;
    c.transport = TAVRIN_TRANSPORT_UDP;
    c.bind_address = main_text_.c_str();
    c.bind_address_len = main_text_.size();
    c.entropy = entropy_.data();
    c.entropy_len = entropy_.size();
    c.media_seed = media_seed_.data();
    c.media_seed_len = media_seed_.size();
    c.nat = options.stun.empty() ? TAVRIN_NAT_OFF : TAVRIN_NAT_STUN;
    if (!options.stun.empty()) {
      c.stun_server = options.stun.c_str();
      c.stun_server_len = options.stun.size();
    }
    if (!options.turn.empty()) {
      c.turn_server = options.turn.c_str();
      c.turn_server_len = options.turn.size();
      c.turn_username = CoturnPeer::kUser;
      c.turn_username_len = std::strlen(CoturnPeer::kUser);
      c.turn_password = CoturnPeer::kPassword;
      c.turn_password_len = std::strlen(CoturnPeer::kPassword);
    }
    created = tavrin_stack_create(&c, &stack);
  }
  ~NetworkApp() {
    if (stack != TAVRIN_HANDLE_NONE) tavrin_stack_destroy(stack);
  }

  uint64_t now_ms() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
  }
  const std::string& main() const { return main_text_; }
  const std::string& probe() const { return probe_text_; }

  uint32_t start_test(tavrin_network_test_config_t config, uint32_t* number) {
    started_ms = now_ms();
    return tavrin_stack_network_test(stack, &config, started_ms, number);
  }
  tavrin_network_test_config_t probe_config(uint32_t timeout_ms) const {
    tavrin_network_test_config_t c{};
    c.size = sizeof c;
    c.probe_socket = probe_text_.c_str();
    c.probe_socket_len = probe_text_.size();
    c.timeout_ms = timeout_ms;
    return c;
  }

  void step() {
    send_queued(false);
    send_queued(true);
    if (auto received = main_.receive(util::Duration::from_millis(5))) {
      const std::string from = received->source.to_string();
      if (received->bytes[0] >= 4) sip_trace += std::to_string(now_ms()) + " << " + sip_summary(received->bytes) + "\n";
      EXPECT_EQ(tavrin_stack_receive_datagram(stack, TAVRIN_TRANSPORT_MAIN, received->bytes.data(),
                                              received->bytes.size(), from.c_str(), from.size(), nullptr, 0,
                                              now_ms()),
                TAVRIN_STATUS_OK)
          << last_error_text();
    }
    if (auto received = probe_.receive(util::Duration::from_millis(5))) {
      const std::string from = received->source.to_string();
      EXPECT_EQ(tavrin_stack_receive_stun(stack, received->bytes.data(), received->bytes.size(), from.c_str(),
                                          from.size(), probe_text_.c_str(), probe_text_.size(), now_ms()),
                TAVRIN_STATUS_OK)
          << last_error_text();
    }
    before_ms_ = polled_ms_;
    polled_ms_ = now_ms();
    ASSERT_EQ(tavrin_stack_poll(stack, polled_ms_, nullptr), TAVRIN_STATUS_OK) << last_error_text();
  }
  bool step_until(const std::function<bool()>& done, uint64_t ms) {
    const uint64_t give_up = now_ms() + ms;
    while (!done() && now_ms() < give_up && !::testing::Test::HasFatalFailure()) step();
    return done();
  }

  uint32_t created = 0;
  tavrin_handle_t stack = TAVRIN_HANDLE_NONE;
  uint64_t started_ms = 0;  // the reading the last test started at
  std::vector<NetworkTestSeen> tests;
  std::vector<ServerSeen> servers;
  size_t mappings_learned = 0;
  std::vector<StunSent> stun_sent;
  std::string sip_trace;  // one line per SIP datagram sent or received

 private:
  // tavrin_stack_poll_transmit (SIP and the signalling socket's STUN) or
  // tavrin_stack_poll_stun (the probe socket's STUN and TURN).
  void send_queued(bool media) {
    for (;;) {
      char destination[TAVRIN_ADDRESS_BYTES];
      char source[TAVRIN_ADDRESS_BYTES];
      tavrin_transmit_t t{};
      t.size = sizeof t;
      t.data = outgoing_.data();
      t.capacity = outgoing_.size();
      t.destination = destination;
      t.destination_capacity = sizeof destination;
      t.source = source;
      t.source_capacity = sizeof source;
      const uint32_t status = media ? tavrin_stack_poll_stun(stack, &t) : tavrin_stack_poll_transmit(stack, &t);
      ASSERT_EQ(status, TAVRIN_STATUS_OK) << last_error_text();
      if (t.len == 0) return;
      const std::string to(destination, t.destination_len);
      const std::string from = media ? std::string(source, t.source_len) : main_text_;
      const std::span<const uint8_t> bytes(outgoing_.data(), t.len);
      if (outgoing_[0] < 4) {  // STUN's first two bits are 0
        stun_sent.push_back({from, to});
      } else {
        sip_trace += std::to_string(now_ms()) + " >> " + sip_summary(bytes) + "\n";
      }
      (from == probe_text_ ? probe_ : main_).send_to(bytes, *util::SocketAddress::parse(to));
    }
  }

  static void on_event(const tavrin_event_t* event, void* user_data) {
    auto* self = static_cast<NetworkApp*>(user_data);
    auto text = [](const char* p, size_t n) { return p == nullptr ? std::string() : std::string(p, n); };
    if (event->kind == TAVRIN_EVENT_KIND_NETWORK_TEST) {
      const tavrin_network_test_event_t& e = event->payload.network_test;
      self->tests.push_back({e, event->account, text(e.local, e.local_len), text(e.mapped, e.mapped_len),
                             self->polled_ms_, self->before_ms_});
    } else if (event->kind == TAVRIN_EVENT_KIND_STUN_SERVER) {
      const tavrin_stun_server_event_t& e = event->payload.stun_server;
      self->servers.push_back({e.state, text(e.server, e.server_len), text(e.previous, e.previous_len)});
    } else if (event->kind == TAVRIN_EVENT_KIND_NAT_MAPPING &&
               event->payload.nat.mapping == TAVRIN_NAT_MAPPING_LEARNED) {
      ++self->mappings_learned;
    }
  }

  UdpSocket main_;
  UdpSocket probe_;
  std::string main_text_;
  std::string probe_text_;
  std::array<uint8_t, 32> entropy_{};
  std::array<uint8_t, 32> media_seed_{};
  std::vector<uint8_t> outgoing_ = std::vector<uint8_t>(65536);
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  uint64_t polled_ms_ = 0;
  uint64_t before_ms_ = 0;
};

// An account at `server` (sip:alice@sip.test), which never registers.
tavrin_handle_t add_account(NetworkApp& app, const std::string& server) {
  const std::string contact = "sip:alice@" + app.main();
  tavrin_account_config_t c{};
  c.size = sizeof c;
  c.aor = "sip:alice@sip.test";
  c.aor_len = std::strlen(c.aor);
  c.registrar = "sip:sip.test";
  c.registrar_len = std::strlen(c.registrar);
  c.registrar_address = server.c_str();
  c.registrar_address_len = server.size();
  c.contact = contact.c_str();
  c.contact_len = contact.size();
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  EXPECT_EQ(tavrin_account_add(app.stack, &c, &account), TAVRIN_STATUS_OK) << last_error_text();
  return account;
}

TEST(NetworkTestInterop, CoturnAnswersTheProbeSocketFromItsOwnAddress) {
  TAVRIN_REQUIRE_PROGRAM("turnserver", "coturn");
  CoturnPeer coturn(false);
  ASSERT_TRUE(coturn.error().empty()) << coturn.error();
  NetworkApp app({coturn.address().to_string(), ""});
  ASSERT_EQ(app.created, TAVRIN_STATUS_OK) << last_error_text();
  uint32_t number = 99;
  ASSERT_EQ(app.start_test(app.probe_config(5000), &number), TAVRIN_STATUS_OK) << last_error_text();
  EXPECT_EQ(number, 0u);
  ASSERT_TRUE(app.step_until([&] { return !app.tests.empty(); }, 6000)) << coturn.log_tail();
  const NetworkTestSeen& seen = app.tests[0];
  EXPECT_EQ(seen.event.stun, 1u) << coturn.log_tail();
  EXPECT_EQ(seen.event.nat, 1u);  // loopback: the same address and port
  EXPECT_EQ(seen.event.turn, 0u);
  EXPECT_EQ(seen.event.server, 0u);
  EXPECT_EQ(seen.event.verdict, 1u);
  EXPECT_EQ(seen.local, app.probe());
  EXPECT_EQ(seen.mapped, app.probe());
  EXPECT_LT(seen.at_ms, 4000u) << "over once coturn answered, not at the deadline";
}

TEST(NetworkTestInterop, CoturnRelaysForTheProbeSocket) {
  TAVRIN_REQUIRE_PROGRAM("turnserver", "coturn");
  CoturnPeer coturn(CoturnPeer::Turn{});
  ASSERT_TRUE(coturn.error().empty()) << coturn.error();
  const std::string server = coturn.address().to_string();
  NetworkApp app({server, server});
  ASSERT_EQ(app.created, TAVRIN_STATUS_OK) << last_error_text();
  uint32_t number = 99;
  ASSERT_EQ(app.start_test(app.probe_config(5000), &number), TAVRIN_STATUS_OK) << last_error_text();
  ASSERT_TRUE(app.step_until([&] { return !app.tests.empty(); }, 6000)) << coturn.log_tail();
  const NetworkTestSeen& seen = app.tests[0];
  EXPECT_EQ(seen.event.turn, 1u) << coturn.log_tail();
  EXPECT_EQ(seen.event.turn_protocol, TAVRIN_TRANSPORT_UDP);
  EXPECT_EQ(seen.event.stun, 1u);
  EXPECT_EQ(seen.event.verdict, 1u);
  EXPECT_LT(seen.at_ms, 4000u);
}

// kamailio's registrar answers every request but REGISTER with 403
// "Registrar only".
TEST(NetworkTestInterop, KamailioAnswersTheServerProbe) {
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  KamailioPeer kamailio({});
  ASSERT_TRUE(kamailio.running() && kamailio.error().empty()) << kamailio.error();
  NetworkApp app({});
  ASSERT_EQ(app.created, TAVRIN_STATUS_OK) << last_error_text();
  tavrin_network_test_config_t c{};
  c.size = sizeof c;
  c.account = add_account(app, kamailio.address().to_string());
  c.timeout_ms = 5000;
  uint32_t number = 99;
  ASSERT_EQ(app.start_test(c, &number), TAVRIN_STATUS_OK) << last_error_text();
  ASSERT_TRUE(app.step_until([&] { return !app.tests.empty(); }, 6000)) << kamailio.log_tail();
  const NetworkTestSeen& seen = app.tests[0];
  EXPECT_EQ(seen.event.server, 1u) << kamailio.log_tail();
  EXPECT_EQ(seen.event.server_status, 403u);
  EXPECT_LT(seen.event.server_round_trip_ms, 1000u);
  EXPECT_LE(seen.event.server_round_trip_ms, seen.at_ms);
  EXPECT_EQ(seen.account, c.account);
  EXPECT_EQ(seen.event.stun, 0u);
  EXPECT_LT(seen.at_ms, 4000u);
}

TEST(NetworkTestInterop, ASilentServerIsReportedAtTheDeadline) {
  UdpSocket silent(*util::SocketAddress::parse("127.0.0.1:0"));  // never read
  ASSERT_TRUE(silent.bound());
  NetworkApp app({});
  ASSERT_EQ(app.created, TAVRIN_STATUS_OK) << last_error_text();
  tavrin_network_test_config_t c{};
  c.size = sizeof c;
  c.account = add_account(app, silent.local().to_string());
  c.timeout_ms = 2000;
  uint32_t number = 99;
  ASSERT_EQ(app.start_test(c, &number), TAVRIN_STATUS_OK) << last_error_text();
  ASSERT_TRUE(app.step_until([&] { return !app.tests.empty(); }, 4000));
  const NetworkTestSeen& seen = app.tests[0];
  EXPECT_EQ(seen.event.server, 2u);
  EXPECT_EQ(seen.event.verdict, 3u);
  // From the first poll at or after the deadline, whatever the polls' pace.
  EXPECT_GE(seen.at_ms, app.started_ms + 2000);
  EXPECT_LT(seen.before_ms, app.started_ms + 2000);
}

// Both sockets are mapped through A; the list becomes B, A: their next
// requests go to B at once, and B's first answer changes the server.
TEST(StunServersInterop, SocketsMoveToTheFirstListedServerAtOnce) {
  TAVRIN_REQUIRE_PROGRAM("turnserver", "coturn");
  CoturnPeer a(false);
  ASSERT_TRUE(a.error().empty()) << a.error();
  CoturnPeer b(false);
  ASSERT_TRUE(b.error().empty()) << b.error();
  const std::string a_text = a.address().to_string(), b_text = b.address().to_string();
  NetworkApp app({a_text, ""});
  ASSERT_EQ(app.created, TAVRIN_STATUS_OK) << last_error_text();
  ASSERT_EQ(tavrin_stack_nat_map(app.stack, app.probe().c_str(), app.probe().size(), app.now_ms()),
            TAVRIN_STATUS_OK)
      << last_error_text();
  ASSERT_TRUE(app.step_until([&] { return app.mappings_learned == 2; }, 3000)) << a.log_tail();
  for (const StunSent& sent : app.stun_sent) EXPECT_EQ(sent.destination, a_text);
  EXPECT_TRUE(app.servers.empty());

  app.stun_sent.clear();
  const std::string list = b_text + ", " + a_text;
  ASSERT_EQ(tavrin_stack_stun_servers(app.stack, list.c_str(), list.size(), app.now_ms()), TAVRIN_STATUS_OK)
      << last_error_text();
  ASSERT_TRUE(app.step_until([&] { return !app.servers.empty(); }, 3000)) << b.log_tail();
  ASSERT_GE(app.stun_sent.size(), 2u);
  // The first two requests after the call, one per socket, both to B.
  EXPECT_EQ(app.stun_sent[0].destination, b_text);
  EXPECT_EQ(app.stun_sent[1].destination, b_text);
  EXPECT_NE(app.stun_sent[0].source, app.stun_sent[1].source);
  ASSERT_EQ(app.servers.size(), 1u);
  EXPECT_EQ(app.servers[0].state, TAVRIN_STUN_SERVER_STATE_CHANGED);
  EXPECT_EQ(app.servers[0].server, b_text);
  EXPECT_EQ(app.servers[0].previous, a_text);
}

// The stack behind a masquerade: its sockets in the client namespace at
// 198.51.100.2, coturn (STUN only) and, when asked, kamailio's registrar in the
// servers' namespace, reached at 203.0.113.1. The stack is made on a thread
// entered into the client namespace, so both its sockets live there; the test
// thread drives it from outside as any application would.
class BehindNat {
 public:
  BehindNat(NatNamespaces::Ports ports, bool registrar) : net(ports), registrar_(registrar) {}

  // Starts the servers and the stack; empty, or what failed.
  std::string start() {
    if (!net.error().empty()) return net.error();
    std::string entered = net.run_inside(NatNamespaces::Side::Servers, [&] {
      coturn.emplace(false);
      if (registrar_) kamailio.emplace(std::vector<std::string>{});
    });
    if (!entered.empty()) return entered;
    if (!coturn->error().empty()) return "coturn: " + coturn->error();
    if (registrar_ && (!kamailio->running() || !kamailio->error().empty())) return "kamailio: " + kamailio->error();
    StackOptions options;
    options.stun = server_at(coturn->address().port);
    options.bind = std::string(NatNamespaces::kClientAddress) + ":0";
    entered = net.run_inside(NatNamespaces::Side::Client, [&] { app.emplace(options); });
    if (!entered.empty()) return entered;
    if (app->created != TAVRIN_STATUS_OK) return "tavrin_stack_create: " + last_error_text();
    return "";
  }

  static std::string server_at(uint16_t port) {
    return std::string(NatNamespaces::kServerAddress) + ":" + std::to_string(port);
  }
  static uint16_t port_of(const std::string& address) {
    return util::SocketAddress::parse(address).value_or(util::SocketAddress{}).port;
  }

  // The public address the NAT's conntrack table gives the flow from the
  // client socket `local` to coturn; empty when it holds none.
  std::string public_address(const std::string& local) const {
    const std::optional<uint16_t> port = net.public_port(port_of(local), coturn->address().port);
    return port ? std::string(NatNamespaces::kPublicAddress) + ":" + std::to_string(*port) : "";
  }

  // Polls the stack until kamailio's location table names `wanted` and not
  // `gone` in alice's Contacts, reading it every 250 ms for up to `wait_ms`;
  // the table as last read.
  std::string location_until(const std::string& wanted, const std::string& gone, uint64_t wait_ms) {
    std::string table;
    uint64_t read_at = 0;
    app->step_until(
        [&] {
          if (app->now_ms() < read_at) return false;
          read_at = app->now_ms() + 250;
          table = kamailio->rpc("ul.dump");
          return table.find("sip:alice@" + wanted) != std::string::npos &&
                 table.find("sip:alice@" + gone) == std::string::npos;
        },
        wait_ms);
    return table;
  }

  // What a failing check prints.
  std::string report() const {
    std::string text = "\n--- SIP:\n" + (app ? app->sip_trace : "") + "--- conntrack:\n" + net.connections() +
                       "\n--- coturn:\n" + coturn->log_tail();
    if (kamailio) text += "\n--- kamailio:\n" + kamailio->log_tail();
    return text;
  }

  // Declared first, so that the peers and the sockets go before their
  // namespaces do.
  NatNamespaces net;
  std::optional<CoturnPeer> coturn;
  std::optional<KamailioPeer> kamailio;
  std::optional<NetworkApp> app;

 private:
  bool registrar_;
};

#define TAVRIN_START_BEHIND_NAT(run)                                                            \
  do {                                                                                          \
    if ((run).net.refused()) TAVRIN_PEER_MISSING("ip netns add refused: " + (run).net.error()); \
    const std::string failed = (run).start();                                                   \
    ASSERT_TRUE(failed.empty()) << failed;                                                      \
  } while (0)

// The masquerade keeping the socket's port gives another address with the
// same port (nat 2); mapping ports into its range, another port (nat 3). The
// tested socket is the probe socket, or the signalling socket without one.
// The public address the event names must be the one the NAT's conntrack
// table gave that socket's flow to coturn.
TEST(NetworkTestInterop, TheMasqueradeMakesTheMappingKindTheTestReports) {
  TAVRIN_REQUIRE_PROGRAM("turnserver", "coturn");
  TAVRIN_REQUIRE_NAT_NAMESPACES();
  struct Case {
    const char* name;
    NatNamespaces::Ports ports;
    bool probe_socket;
    uint32_t nat;
  };
  const Case cases[] = {
      {"port kept, probe socket", NatNamespaces::Ports::Kept, true, 2},
      {"port range, probe socket", NatNamespaces::Ports::Range, true, 3},
      {"port range, signalling socket", NatNamespaces::Ports::Range, false, 3},
  };
  size_t ran = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    BehindNat run(each.ports, false);
    TAVRIN_START_BEHIND_NAT(run);
    NetworkApp& app = *run.app;
    tavrin_network_test_config_t config = app.probe_config(5000);
    if (!each.probe_socket) {
      config.probe_socket = nullptr;
      config.probe_socket_len = 0;
    }
    uint32_t number = 99;
    ASSERT_EQ(app.start_test(config, &number), TAVRIN_STATUS_OK) << last_error_text();
    ASSERT_TRUE(app.step_until([&] { return !app.tests.empty(); }, 6000)) << run.report();
    const NetworkTestSeen& seen = app.tests[0];
    const std::string tested = each.probe_socket ? app.probe() : app.main();
    const std::string public_address = run.public_address(tested);
    ASSERT_FALSE(public_address.empty()) << run.report();
    EXPECT_EQ(seen.event.stun, 1u) << run.report();
    EXPECT_EQ(seen.event.nat, each.nat) << seen.local << " mapped to " << seen.mapped;
    EXPECT_EQ(seen.event.verdict, 1u);
    EXPECT_EQ(seen.local, tested);
    EXPECT_EQ(seen.mapped, public_address) << run.report();
    if (each.ports == NatNamespaces::Ports::Kept) {
      EXPECT_EQ(BehindNat::port_of(public_address), BehindNat::port_of(tested));
    } else {
      EXPECT_GE(BehindNat::port_of(public_address), NatNamespaces::kRangeFirst);
      EXPECT_LE(BehindNat::port_of(public_address), NatNamespaces::kRangeLast);
    }
    EXPECT_LT(seen.at_ms, 4000u) << "over once coturn answered, not at the deadline";
    ++ran;
  }
  EXPECT_EQ(ran, std::size(cases));
}

// alice registers through kamailio from behind the masquerade: her Contact
// moves to the public address STUN learned. An empty server list on this
// stack without TURN turns STUN off, and the Contact kamailio holds is the
// signalling socket's own address again, the public one gone.
TEST(NetworkTestInterop, StunSwitchedOffPutsTheContactBackAtTheSocketsOwnAddress) {
  TAVRIN_REQUIRE_PROGRAM("turnserver", "coturn");
  TAVRIN_REQUIRE_PROGRAM("kamailio", "kamailio");
  TAVRIN_REQUIRE_PROGRAM("kamcmd", "kamailio");
  TAVRIN_REQUIRE_NAT_NAMESPACES();
  BehindNat run(NatNamespaces::Ports::Range, true);
  TAVRIN_START_BEHIND_NAT(run);
  NetworkApp& app = *run.app;
  const std::string contact = "sip:alice@" + app.main();
  const std::string registrar = BehindNat::server_at(run.kamailio->address().port);
  tavrin_account_config_t c{};
  c.size = sizeof c;
  c.aor = "sip:alice@sip.test";
  c.aor_len = std::strlen(c.aor);
  c.registrar = "sip:sip.test";
  c.registrar_len = std::strlen(c.registrar);
  c.registrar_address = registrar.c_str();
  c.registrar_address_len = registrar.size();
  c.contact = contact.c_str();
  c.contact_len = contact.size();
  c.auth_user = "alice";
  c.auth_user_len = std::strlen(c.auth_user);
  c.auth_password = "alicepw";
  c.auth_password_len = std::strlen(c.auth_password);
  c.expires_seconds = 60;
  tavrin_handle_t account = TAVRIN_HANDLE_NONE;
  ASSERT_EQ(tavrin_account_add(app.stack, &c, &account), TAVRIN_STATUS_OK) << last_error_text();
  ASSERT_EQ(tavrin_account_register(app.stack, account, app.now_ms()), TAVRIN_STATUS_OK) << last_error_text();

  ASSERT_TRUE(app.step_until([&] { return app.mappings_learned >= 1; }, 3000)) << run.report();
  const std::string public_address = run.public_address(app.main());
  ASSERT_FALSE(public_address.empty()) << run.report();
  std::string location = run.location_until(public_address, app.main(), 5000);
  ASSERT_NE(location.find("sip:alice@" + public_address), std::string::npos) << location << run.report();
  ASSERT_EQ(location.find("sip:alice@" + app.main()), std::string::npos) << location;

  app.sip_trace += std::to_string(app.now_ms()) + " STUN off\n";
  ASSERT_EQ(tavrin_stack_stun_servers(app.stack, "", 0, app.now_ms()), TAVRIN_STATUS_OK) << last_error_text();
  location = run.location_until(app.main(), public_address, 5000);
  EXPECT_NE(location.find("sip:alice@" + app.main()), std::string::npos) << location << run.report();
  EXPECT_EQ(location.find("sip:alice@" + public_address), std::string::npos)
      << "the public address nobody refreshes stays advertised\n"
      << location;
}

}  // namespace
}  // namespace tavrin::test
