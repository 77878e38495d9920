// Two TURN clients against coturn on loopback, over real UDP sockets and
// over TCP connections the test holds: each allocates (answering coturn's
// 401), permits the other's relayed address, and they exchange data both
// ways as Send/Data indications, then bind channels and exchange ChannelData
// both ways; then each refreshes (coturn answers LIFETIME 60 as configured)
// and releases, and coturn's log shows the deallocations. During the UDP run
// tshark captures the loopback traffic and must decode every message the
// clients sent as STUN/TURN with no malformed-packet note. Further runs: a
// Refresh sent 6 s after its nonce (coturn with --stale-nonce=5) is answered
// 438 and re-issued; --alternate-server redirects the Allocate; a wrong
// password is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "coturn_peer.hpp"
#include "support/loopback_capture.hpp"
#include "support/peer_programs.hpp"
#include "support/run_directory.hpp"
#include "turn_endpoint.hpp"

namespace tavrin::test {
namespace {

using nat::TurnClientState;
namespace ev = nat::turn_events;

const CoturnPeer::Turn kShortLifetime{"--max-allocate-lifetime=60"};

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool allocate(TurnEndpoint& endpoint) {
  endpoint.top_up();
  return endpoint.client().allocate(endpoint.now()).has_value() &&
         pump({&endpoint}, [&] { return endpoint.client().state() != TurnClientState::Allocating; }, 10) &&
         endpoint.client().state() == TurnClientState::Allocated;
}

// Runs the whole exchange between two endpoints.
void exchange(TurnEndpoint& a, TurnEndpoint& b, const CoturnPeer& coturn) {
  ASSERT_TRUE(allocate(a)) << coturn.log_tail();
  ASSERT_TRUE(allocate(b)) << coturn.log_tail();
  const auto allocated = last_event<ev::Allocated>(a);
  ASSERT_TRUE(allocated.has_value());
  EXPECT_EQ(allocated->lifetime, 60u);  // max-allocate-lifetime=60
  EXPECT_TRUE(allocated->relayed.ip.is_loopback());
  const util::SocketAddress relay_a = a.client().relayed()[0];
  const util::SocketAddress relay_b = b.client().relayed()[0];

  // Permissions both ways.
  a.top_up();
  b.top_up();
  a.client().add_permission(relay_b.ip, a.now());
  b.client().add_permission(relay_a.ip, b.now());
  ASSERT_TRUE(pump({&a, &b}, [&] { return has_event<ev::PermissionCreated>(a) && has_event<ev::PermissionCreated>(b); }, 10))
      << coturn.log_tail();

  // Send indications both ways, delivered as Data indications.
  auto send_and_wait = [&](TurnEndpoint& from, TurnEndpoint& to, const util::SocketAddress& to_relay,
                           const util::SocketAddress& from_relay, uint8_t tag, size_t expect_size) {
    const std::vector<uint8_t> payload(160, tag);
    std::vector<uint8_t> wrapped;
    from.top_up();
    const auto written = from.client().wrap_data(to_relay, payload, wrapped);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, expect_size);
    const size_t before = to.data.size();
    // The wrapped bytes leave as the client's own would: one datagram, or on the stream.
    from.send_raw(wrapped);
    ASSERT_TRUE(pump({&a, &b}, [&] { return to.data.size() > before; }, 5)) << coturn.log_tail();
    EXPECT_EQ(to.data.back().peer, from_relay);
    EXPECT_EQ(to.data.back().payload, payload);
  };
  const size_t send_size = 20 + 12 + 4 + 160;  // header, XOR-PEER-ADDRESS (IPv4), DATA
  send_and_wait(a, b, relay_b, relay_a, 0xA1, send_size);
  send_and_wait(b, a, relay_a, relay_b, 0xB1, send_size);

  // Channels both ways, then ChannelData both ways.
  a.top_up();
  b.top_up();
  EXPECT_EQ(a.client().channel_for(relay_b, a.now()), 0x4000);
  EXPECT_EQ(b.client().channel_for(relay_a, b.now()), 0x4000);
  ASSERT_TRUE(pump({&a, &b}, [&] { return has_event<ev::ChannelBound>(a) && has_event<ev::ChannelBound>(b); }, 10))
      << coturn.log_tail();
  send_and_wait(a, b, relay_b, relay_a, 0xA2, 4 + 160);
  send_and_wait(b, a, relay_a, relay_b, 0xB2, 4 + 160);

  // A refresh, asked early by moving the clients' clock to its instant.
  for (TurnEndpoint* e : {&a, &b}) e->skew(util::Duration::from_secs(30));
  ASSERT_TRUE(pump({&a, &b}, [&] { return has_event<ev::Refreshed>(a) && has_event<ev::Refreshed>(b); }, 10))
      << coturn.log_tail();
  // coturn 4.6.1 answers a Refresh without LIFETIME with its default of
  // 600 s even under max-allocate-lifetime=60 (which the Allocate honours).
  EXPECT_EQ(last_event<ev::Refreshed>(a)->lifetime, 600u);

  // Release.
  for (TurnEndpoint* e : {&a, &b}) {
    e->top_up();
    ASSERT_TRUE(e->client().release(e->now()).has_value());
  }
  ASSERT_TRUE(pump({&a, &b}, [&] { return has_event<ev::Released>(a) && has_event<ev::Released>(b); }, 10))
      << coturn.log_tail();
  EXPECT_FALSE(has_event<ev::Failed>(a));
  EXPECT_FALSE(has_event<ev::Failed>(b));
  EXPECT_TRUE(std::find(a.error_codes.begin(), a.error_codes.end(), 401) != a.error_codes.end());
}

TEST(CoturnTurn, TwoClientsRelayOverUdpAndTsharkDecodesEveryMessage) {
  TAVRIN_REQUIRE_PROGRAM("turnserver", "coturn");
  TAVRIN_REQUIRE_PROGRAM("tshark", "tshark");
  CoturnPeer coturn(kShortLifetime);
  ASSERT_TRUE(coturn.error().empty()) << coturn.error();
  RunDirectory directory("tavrin-turn-tshark");
  ASSERT_TRUE(directory.made());
  const uint16_t port = coturn.address().port;
  LoopbackCapture capture(directory, "udp port " + std::to_string(port));
  ASSERT_TRUE(capture.capturing()) << capture.errors();
  {
    TurnEndpoint a(coturn.address(), false, 0xA0, nullptr);
    TurnEndpoint b(coturn.address(), false, 0xB0, nullptr);
    ASSERT_TRUE(a.connected() && b.connected());
    exchange(a, b, coturn);
  }
  // coturn writes its log on its own schedule: wait (up to 5 s) until it
  // shows both releases, then give the capture the last datagrams.
  for (int wait = 0; wait < 50 && count_of(coturn.log(), "username=<turnuser>, lifetime=0") < 2; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  capture.stop();
  const std::string log = coturn.log();
  EXPECT_EQ(count_of(log, "incoming packet REFRESH processed, success"), 4u) << coturn.log_tail();
  // The releases: coturn deallocates each session at lifetime 0.
  EXPECT_EQ(count_of(log, "username=<turnuser>, lifetime=0"), 2u) << coturn.log_tail();

  // Every message the clients sent (to coturn's port): STUN/TURN to tshark,
  // and no malformed-packet or error note anywhere.
  const auto rows = command_output("tshark -n -r " + capture.file() + " -Y 'udp.dstport == " + std::to_string(port) +
                                   "' -T fields -e frame.protocols -e stun.type -e stun.channel -e _ws.malformed "
                                   "-e _ws.expert.severity 2>/dev/null");
  ASSERT_TRUE(rows.has_value());
  size_t messages = 0;
  size_t channel_data = 0;
  for (const auto& row : tab_rows(*rows, 5)) {
    SCOPED_TRACE(row[0] + " " + row[1] + " " + row[2]);
    ++messages;
    EXPECT_NE(row[0].find("stun"), std::string::npos);
    EXPECT_TRUE(row[3].empty());
    if (!row[2].empty() && row[1].empty()) ++channel_data;
  }
  // Per client: the Allocate and its re-issue, CreatePermission, a Send
  // indication, ChannelBind, ChannelData, a Refresh and the release.
  EXPECT_EQ(messages, 2u * 8);
  EXPECT_EQ(channel_data, 2u);
  const auto malformed = command_output("tshark -n -r " + capture.file() + " -Y '_ws.malformed || _ws.expert.severity >= 6291456' 2>/dev/null");
  ASSERT_TRUE(malformed.has_value());
  EXPECT_EQ(*malformed, "");
}

TEST(CoturnTurn, TwoClientsRelayOverTcp) {
  TAVRIN_REQUIRE_PROGRAM("turnserver", "coturn");
  CoturnPeer coturn(kShortLifetime);
  ASSERT_TRUE(coturn.error().empty()) << coturn.error();
  TurnEndpoint a(coturn.address(), true, 0xA0, nullptr);
  TurnEndpoint b(coturn.address(), true, 0xB0, nullptr);
  ASSERT_TRUE(a.connected() && b.connected()) << coturn.log_tail();
  exchange(a, b, coturn);
  EXPECT_EQ(count_of(coturn.log(), "username=<turnuser>, lifetime=0"), 2u) << coturn.log_tail();
}

TEST(CoturnTurn, StaleNonceIsAnsweredWithANewOne) {
  TAVRIN_REQUIRE_PROGRAM("turnserver", "coturn");
  CoturnPeer coturn(CoturnPeer::Turn{"--max-allocate-lifetime=60 --stale-nonce=5"});
  ASSERT_TRUE(coturn.error().empty()) << coturn.error();
  TurnEndpoint a(coturn.address(), false, 0xA0, nullptr);
  ASSERT_TRUE(allocate(a)) << coturn.log_tail();
  // The Refresh leaves well over 5 s after the nonce was issued: with one
  // second past the lifetime, a loaded machine once saw coturn take the
  // nonce as fresh.
  std::this_thread::sleep_for(std::chrono::milliseconds(8000));
  a.skew(util::Duration::from_secs(30));
  ASSERT_TRUE(pump({&a}, [&] { return has_event<ev::Refreshed>(a) || has_event<ev::Failed>(a); }, 10))
      << coturn.log_tail();
  EXPECT_TRUE(has_event<ev::Refreshed>(a));
  EXPECT_TRUE(std::find(a.error_codes.begin(), a.error_codes.end(), 438) != a.error_codes.end());
  EXPECT_EQ(a.client().state(), TurnClientState::Allocated);
}

TEST(CoturnTurn, RedirectionAndWrongPassword) {
  TAVRIN_REQUIRE_PROGRAM("turnserver", "coturn");
  {
    CoturnPeer coturn(CoturnPeer::Turn{"--alternate-server=127.0.0.1:3479"});
    ASSERT_TRUE(coturn.error().empty()) << coturn.error();
    TurnEndpoint a(coturn.address(), false, 0xA0, nullptr);
    a.top_up();
    ASSERT_TRUE(a.client().allocate(a.now()).has_value());
    ASSERT_TRUE(pump({&a}, [&] { return a.client().state() == TurnClientState::Closed; }, 10)) << coturn.log_tail();
    const auto failed = last_event<ev::Failed>(a);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->error, (nat::TurnError{"redirected to 127.0.0.1:3479", 300}));
    EXPECT_EQ(a.sent, 1u);  // nothing goes to the alternate server
  }
  CoturnPeer coturn(kShortLifetime);
  ASSERT_TRUE(coturn.error().empty()) << coturn.error();
  TurnEndpoint a(coturn.address(), false, 0xA0, "wrong");
  a.top_up();
  ASSERT_TRUE(a.client().allocate(a.now()).has_value());
  ASSERT_TRUE(pump({&a}, [&] { return a.client().state() == TurnClientState::Closed; }, 10)) << coturn.log_tail();
  const auto failed = last_event<ev::Failed>(a);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->error, (nat::TurnError{"the server refused the credentials", 401}));
  EXPECT_EQ(a.sent, 2u);  // the Allocate and one re-issue
}

}  // namespace
}  // namespace tavrin::test
