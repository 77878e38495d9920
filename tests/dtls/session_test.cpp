// Two of our sessions against each other on virtual time: equal SRTP keys
// that protect and open each other's packets, the retransmission schedule,
// loss of any one datagram, duplication and reordering, refusals that must
// end both sides with the right failure, alerts and close.
#include <gtest/gtest.h>

#include <set>

#include "crypto/support/hex_bytes.hpp"
#include "dtls/srtp_keying.hpp"
#include "support/dtls_harness.hpp"

namespace tavrin::dtls {
namespace {

using crypto::testing::hex;
using test::at_millis;
using test::connected_event;
using test::dtls_test_config;
using test::dtls_test_identity;
using test::dtls_test_session;
using test::failure_event;
using test::LinkDatagram;
using test::LinkFate;
using test::run_dtls_link;

struct Pair {
  DtlsIdentity client_identity = dtls_test_identity(1);
  DtlsIdentity server_identity = dtls_test_identity(2);
  DtlsSession client;
  DtlsSession server;

  explicit Pair(const std::function<void(DtlsConfig&)>& edit_client = {},
                const std::function<void(DtlsConfig&)>& edit_server = {})
      : client(dtls_test_session(
            dtls_test_config(DtlsRole::Client, client_identity, server_identity.certificate, edit_client), 11)),
        server(dtls_test_session(
            dtls_test_config(DtlsRole::Server, server_identity, client_identity.certificate, edit_server), 12)) {}
};

void expect_same_keys(const test::DtlsLinkRun& run, uint16_t profile) {
  const DtlsConnected* client = connected_event(run.client_events);
  const DtlsConnected* server = connected_event(run.server_events);
  ASSERT_NE(client, nullptr);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(client->role, DtlsRole::Client);
  EXPECT_EQ(server->role, DtlsRole::Server);
  EXPECT_EQ(client->keys.profile, profile);
  EXPECT_EQ(server->keys.profile, profile);
  EXPECT_EQ(hex(client->keys.client_master_key.view()), hex(server->keys.client_master_key.view()));
  EXPECT_EQ(hex(client->keys.server_master_key.view()), hex(server->keys.server_master_key.view()));
  EXPECT_EQ(hex(client->keys.client_master_salt.view()), hex(server->keys.client_master_salt.view()));
  EXPECT_EQ(hex(client->keys.server_master_salt.view()), hex(server->keys.server_master_salt.view()));
  EXPECT_NE(hex(client->keys.client_master_key.view()), hex(client->keys.server_master_key.view()));
}

TEST(DtlsSession, ClientAndServerAgreeKeysThatProtectEachOthersPackets) {
  struct Case {
    std::vector<uint16_t> client_profiles;
    std::vector<uint16_t> server_profiles;
    uint16_t agreed;
    size_t key_size;
    size_t salt_size;
  };
  const Case cases[] = {
      {{8, 7, 1, 2}, {8, 7, 1, 2}, 8, 32, 12},
      {{1, 7}, {8, 7, 1, 2}, 7, 16, 12},  // the server's order decides
      {{2, 1}, {1, 2}, 1, 16, 14},
      {{2}, {8, 2}, 2, 16, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agreed);
    Pair pair([&](DtlsConfig& config) { config.srtp_profiles = c.client_profiles; },
              [&](DtlsConfig& config) { config.srtp_profiles = c.server_profiles; });
    const auto run = run_dtls_link(pair.client, pair.server);
    EXPECT_EQ(pair.client.state(), DtlsState::Connected);
    EXPECT_EQ(pair.server.state(), DtlsState::Connected);
    expect_same_keys(run, c.agreed);
    const DtlsConnected* client = connected_event(run.client_events);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->keys.client_master_key.size(), c.key_size);
    EXPECT_EQ(client->keys.client_master_salt.size(), c.salt_size);

    // The client's sending keys are the server's receiving keys.
    auto client_keys = dtls_srtp_keys(*client);
    auto server_keys = dtls_srtp_keys(*connected_event(run.server_events));
    ASSERT_TRUE(client_keys && server_keys);
    auto client_srtp = make_srtp_session(*client_keys);
    auto server_srtp = make_srtp_session(*server_keys);
    std::vector<uint8_t> packet = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 160, 0x12, 0x34, 0x56, 0x78};
    packet.resize(12 + 160, 0x55);
    const auto plain = packet;
    packet.resize(plain.size() + 64);
    auto sealed = client_srtp.protect_rtp(packet, plain.size());
    ASSERT_TRUE(sealed.has_value());
    packet.resize(*sealed);
    auto opened = server_srtp.unprotect_rtp(packet);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + static_cast<ptrdiff_t>(*opened)), plain);
  }
}

// Loss of any one datagram of the handshake, in either direction, still ends
// in equal keys; so does every datagram arriving twice, or late.
TEST(DtlsSession, SurvivesLossDuplicationAndReorderingOfAnyDatagram) {
  const auto clean = [] {
    Pair pair;
    return run_dtls_link(pair.client, pair.server);
  }();
  size_t client_count = 0, server_count = 0;
  for (const auto& sent : clean.sent) (sent.from_client ? client_count : server_count)++;
  ASSERT_GE(client_count, 3u);
  ASSERT_GE(server_count, 3u);
  for (const bool from_client : {true, false}) {
    for (size_t lost = 0; lost < (from_client ? client_count : server_count); ++lost) {
      SCOPED_TRACE(testing::Message() << (from_client ? "client" : "server") << " datagram " << lost << " lost");
      Pair pair;
      const auto run = run_dtls_link(pair.client, pair.server, [&](const LinkDatagram& d) {
        return LinkFate{.drop = d.from_client == from_client && d.index == lost};
      });
      expect_same_keys(run, kSrtpAeadAes256Gcm);
    }
  }
  {
    SCOPED_TRACE("every datagram twice");
    Pair pair;
    const auto run = run_dtls_link(pair.client, pair.server, [](const LinkDatagram&) { return LinkFate{.copies = 2}; });
    expect_same_keys(run, kSrtpAeadAes256Gcm);
  }
  {
    SCOPED_TRACE("every other datagram late");
    Pair pair;
    const auto run = run_dtls_link(pair.client, pair.server, [](const LinkDatagram& d) {
      return LinkFate{.extra_delay_ms = d.index % 2 == 0 ? 30u : 0u};
    });
    expect_same_keys(run, kSrtpAeadAes256Gcm);
  }
  {
    SCOPED_TRACE("small datagrams: every flight in many fragments");
    // The server takes a ClientHello only whole, so the client's datagrams must hold one.
    Pair pair([](DtlsConfig& c) { c.max_datagram = 200; }, [](DtlsConfig& c) { c.max_datagram = 100; });
    const auto run = run_dtls_link(pair.client, pair.server, [](const LinkDatagram& d) {
      return LinkFate{.extra_delay_ms = (d.index * 7) % 5};
    });
    expect_same_keys(run, kSrtpAeadAes256Gcm);
  }
}

// An unanswered flight goes out at 0, 1, 3, 7, 15, 31 and 63 s; the session
// fails with Timeout at 123 s and sends no alert.
TEST(DtlsSession, RetransmitsOnScheduleAndTimesOut) {
  Pair pair;
  const auto run = run_dtls_link(pair.client, pair.server, [](const LinkDatagram& d) {
    return LinkFate{.drop = d.from_client};
  });
  std::vector<uint64_t> times;
  for (const auto& sent : run.sent) {
    if (sent.from_client) times.push_back(sent.sent.since_origin().as_millis());
  }
  EXPECT_EQ(times, (std::vector<uint64_t>{0, 1000, 3000, 7000, 15000, 31000, 63000}));
  const DtlsFailure* failure = failure_event(run.client_events);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->kind, DtlsErrorKind::Timeout);
  EXPECT_EQ(pair.client.state(), DtlsState::Failed);
  EXPECT_EQ(run.end, at_millis(123000));
  EXPECT_FALSE(pair.client.deadline().has_value());
  pair.client.handle_timeout(at_millis(500000));
  EXPECT_FALSE(pair.client.poll_transmit().has_value());
  EXPECT_EQ(pair.server.state(), DtlsState::Handshaking);  // it never heard anything
}

// A flight starts with the initial timeout, unless the flight before it
// needed a retransmission: then it keeps the doubled one.
TEST(DtlsSession, NextFlightKeepsTheBackedOffTimeout) {
  for (const bool lose_server_flight : {false, true}) {
    SCOPED_TRACE(lose_server_flight ? "flight 4 lost once" : "no loss");
    Pair pair;
    std::optional<util::Duration> final_flight_timeout;
    const auto run = run_dtls_link(pair.client, pair.server, [&](const LinkDatagram& d) {
      const bool certificate_first = d.from_client && d.bytes->size() > 13 && (*d.bytes)[13] == 11;
      if (certificate_first && !final_flight_timeout) final_flight_timeout = pair.client.deadline()->saturating_since(d.sent);
      return LinkFate{.drop = lose_server_flight && !d.from_client && d.index == 1};
    });
    expect_same_keys(run, kSrtpAeadAes256Gcm);
    ASSERT_TRUE(final_flight_timeout.has_value());
    EXPECT_EQ(*final_flight_timeout, util::Duration::from_secs(lose_server_flight ? 2 : 1));
  }
}

struct Refusal {
  const char* name;
  std::function<void(DtlsConfig&)> edit_client;
  std::function<void(DtlsConfig&)> edit_server;
  std::optional<DtlsFailure> client;  // what each side fails with; nothing: not judged
  std::optional<DtlsFailure> server;
};

TEST(DtlsSession, RefusedPeersEndBothSidesWithTheRightKind) {
  const DtlsIdentity stranger = dtls_test_identity(9);
  const auto wrong_fingerprint = [&](DtlsConfig& c) { c.remote_fingerprints = {fingerprint_sha256(stranger.certificate)}; };
  const std::vector<Refusal> cases = {
      {"server certificate not the one announced", wrong_fingerprint, {},
       DtlsFailure{DtlsErrorKind::BadCertificate, 0}, DtlsFailure{DtlsErrorKind::AlertReceived, 42}},
      {"client certificate not the one announced", {}, wrong_fingerprint,
       DtlsFailure{DtlsErrorKind::AlertReceived, 42}, DtlsFailure{DtlsErrorKind::BadCertificate, 0}},
      {"no shared SRTP profile", [](DtlsConfig& c) { c.srtp_profiles = {1}; },
       [](DtlsConfig& c) { c.srtp_profiles = {7, 8}; }, DtlsFailure{DtlsErrorKind::AlertReceived, 40},
       DtlsFailure{DtlsErrorKind::NoSrtpProfile, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair(c.edit_client, c.edit_server);
    const auto run = run_dtls_link(pair.client, pair.server);
    const DtlsFailure* client = failure_event(run.client_events);
    const DtlsFailure* server = failure_event(run.server_events);
    ASSERT_NE(client, nullptr);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(client->kind, c.client->kind);
    EXPECT_EQ(server->kind, c.server->kind);
    if (c.client->kind == DtlsErrorKind::AlertReceived) {
      EXPECT_EQ(client->detail, c.client->detail);
    }
    if (c.server->kind == DtlsErrorKind::AlertReceived) {
      EXPECT_EQ(server->detail, c.server->detail);
    }
    EXPECT_EQ(connected_event(run.client_events), nullptr);
    EXPECT_EQ(connected_event(run.server_events), nullptr);
    EXPECT_EQ(pair.client.state(), DtlsState::Failed);
    EXPECT_EQ(pair.server.state(), DtlsState::Failed);
  }
}

TEST(DtlsSession, CloseNotifyEndsThePeerAndLaterInputChangesNothing) {
  Pair pair;
  run_dtls_link(pair.client, pair.server);
  ASSERT_EQ(pair.client.state(), DtlsState::Connected);
  pair.client.close();
  EXPECT_EQ(pair.client.state(), DtlsState::Closed);
  auto alert = pair.client.poll_transmit();
  ASSERT_TRUE(alert.has_value());
  EXPECT_EQ((*alert)[0], 21);  // an alert record, at epoch 1
  EXPECT_EQ((*alert)[4], 1);
  pair.server.handle_datagram(*alert, at_millis(60000));
  EXPECT_EQ(pair.server.state(), DtlsState::Closed);
  std::vector<DtlsEvent> events;
  while (auto event = pair.server.poll_event()) events.push_back(std::move(*event));
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<DtlsClosed>(events.back()));
  auto answer = pair.server.poll_transmit();  // close_notify back
  ASSERT_TRUE(answer.has_value());
  pair.client.handle_datagram(*answer, at_millis(60010));
  EXPECT_EQ(pair.client.state(), DtlsState::Closed);
  EXPECT_FALSE(pair.client.poll_event().has_value());
  pair.client.close();
  EXPECT_FALSE(pair.client.poll_transmit().has_value());
}

}  // namespace
}  // namespace tavrin::dtls
