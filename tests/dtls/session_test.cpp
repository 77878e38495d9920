// Two of our sessions against each other on virtual time: equal SRTP keys
// that protect and open each other's packets, the retransmission schedule,
// loss of any one datagram, duplication and reordering, refusals that must
// end both sides with the right failure, alerts and close.
#include <gtest/gtest.h>

#include <set>

#include "crypto/support/hex_bytes.hpp"
#include "dtls/srtp_keying.hpp"
#include "dtls/handshake_messages.hpp"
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


std::vector<uint8_t> record(uint8_t type, uint16_t epoch, uint64_t sequence, std::vector<uint8_t> fragment,
                            std::array<uint8_t, 2> version = kDtls12Version) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(dtls_record_header_write({type, version, epoch, sequence, static_cast<uint16_t>(fragment.size())}, out));
  out.insert(out.end(), fragment.begin(), fragment.end());
  return out;
}

std::vector<uint8_t> fragment(uint8_t type, uint32_t length, uint16_t message_seq, uint32_t offset,
                              std::vector<uint8_t> data) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(write_handshake_header({type, length, message_seq, offset, static_cast<uint32_t>(data.size()), {}}, out));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// What a hostile or broken peer may send in the middle of a handshake; none
// of it may change the outcome.
std::vector<std::vector<uint8_t>> hostile_datagrams(uint16_t next_seq) {
  std::vector<std::vector<uint8_t>> out;
  out.push_back(record(22, 2, 1, fragment(2, 10, next_seq, 0, std::vector<uint8_t>(10, 1))));  // epoch 2
  for (uint64_t i = 0; i < 12; ++i) out.push_back(record(22, 1, i, std::vector<uint8_t>(40, 0xAB)));  // unopenable
  out.push_back(record(22, 0, 90, fragment(11, 0xFFFFFF, next_seq, 0, std::vector<uint8_t>(10, 2))));  // too long
  out.push_back(record(22, 0, 91, fragment(11, 20, static_cast<uint16_t>(next_seq + 50), 0, std::vector<uint8_t>(20, 3))));
  std::vector<uint8_t> pieces;  // 40 one-byte pieces of a message ahead: at most 32 ranges are kept
  for (uint32_t i = 0; i < 40; ++i) {
    auto piece = fragment(13, 16384, static_cast<uint16_t>(next_seq + 2), 2 * i, {0x55});
    pieces.insert(pieces.end(), piece.begin(), piece.end());
  }
  out.push_back(record(22, 0, 92, pieces));
  out.push_back(record(21, 0, 93, {2, 40, 0}));  // an alert of three bytes
  out.push_back(record(21, 0, 94, {3, 40}));     // level 3
  out.push_back(record(22, 0, 95, fragment(2, 10, next_seq, 0, std::vector<uint8_t>(10, 4)), {0xFE, 0xFC}));
  auto overlong = record(22, 0, 96, std::vector<uint8_t>(20, 0));
  overlong[11] = 0x48;  // length 18433
  overlong[12] = 0x01;
  out.push_back(overlong);
  return out;
}

TEST(DtlsSession, HostileInputInTheMiddleOfTheHandshakeChangesNothing) {
  for (const bool to_client : {true, false}) {
    SCOPED_TRACE(to_client ? "into the client" : "into the server");
    Pair pair;
    bool injected = false;
    const auto run = run_dtls_link(pair.client, pair.server, [&](const LinkDatagram& d) {
      // Once the server has sent its flight 4 (its second datagram), both
      // sides are in the middle of the handshake.
      if (!injected && !d.from_client && d.index == 1) {
        injected = true;
        auto& target = to_client ? pair.client : pair.server;
        for (const auto& datagram : hostile_datagrams(to_client ? 1 : 2)) target.handle_datagram(datagram, d.sent);
        EXPECT_EQ(target.state(), DtlsState::Handshaking);
      }
      return LinkFate{};
    });
    EXPECT_TRUE(injected);
    expect_same_keys(run, kSrtpAeadAes256Gcm);
  }
}

TEST(DtlsSession, ClientHelloFloodKeepsNoServerState) {
  Pair pair;
  ClientHello hello{kDtls12Version, {}, {}, {}, {0xC02B}, {0}, hello_extensions(kDefaultSrtpProfiles)};
  size_t answers = 0;
  for (uint32_t i = 0; i < 2000; ++i) {
    hello.random[0] = static_cast<uint8_t>(i);
    hello.random[1] = static_cast<uint8_t>(i >> 8);
    hello.cookie.assign(32, static_cast<uint8_t>(i));  // never the right one
    std::vector<uint8_t> body;
    ASSERT_TRUE(hello.write(body).has_value());
    pair.server.handle_datagram(record(22, 0, i, fragment(1, static_cast<uint32_t>(body.size()), 0, 0, body)),
                                at_millis(i));
    while (pair.server.poll_transmit()) ++answers;
  }
  EXPECT_EQ(answers, 2000u);  // one HelloVerifyRequest each, sent and forgotten
  EXPECT_EQ(std::get<ServerHandshake>(pair.server.handshake()).state, ServerState::AwaitClientHello);
  EXPECT_FALSE(pair.server.deadline().has_value());
  EXPECT_FALSE(pair.server.poll_event().has_value());
  // The real client still gets through.
  expect_same_keys(run_dtls_link(pair.client, pair.server), kSrtpAeadAes256Gcm);
}

// A fatal alert arriving before any one datagram of the handshake ends the
// side that takes it with AlertReceived; nothing else happens to it.
TEST(DtlsSession, AlertAtEveryStepEndsTheHandshakeCleanly) {
  // Each side sends three datagrams: ClientHello, the one with the cookie,
  // flight 5; HelloVerifyRequest, flight 4, flight 6.
  for (size_t step = 0; step < 3; ++step) {
    for (const bool to_client : {true, false}) {
      SCOPED_TRACE(testing::Message() << "before datagram " << step << (to_client ? " to the client" : " to the server"));
      Pair pair;
      const auto run = run_dtls_link(pair.client, pair.server, [&](const LinkDatagram& d) {
        if (d.from_client != to_client && d.index == step) {
          (to_client ? pair.client : pair.server).handle_datagram(record(21, 0, 500, {2, 40}), d.sent);
        }
        return LinkFate{};
      });
      const auto& events = to_client ? run.client_events : run.server_events;
      const DtlsSession& target = to_client ? pair.client : pair.server;
      const DtlsFailure* failure = failure_event(events);
      if (failure != nullptr) {
        EXPECT_EQ(failure->kind, DtlsErrorKind::AlertReceived);
        EXPECT_EQ(failure->detail, 40);
        EXPECT_EQ(connected_event(events), nullptr);
        EXPECT_EQ(target.state(), DtlsState::Failed);
      } else {
        // Only a server still waiting for its ClientHello ignores the alert.
        EXPECT_FALSE(to_client);
        EXPECT_LE(step, 1u);
        EXPECT_EQ(target.state(), DtlsState::Connected);
      }
      // No side is left waiting on a timer: the other one timed out, or is a
      // server that never accepted a ClientHello and keeps no state.
      for (const DtlsSession* session : {&pair.client, &pair.server}) {
        EXPECT_FALSE(session->deadline().has_value());
        if (session->state() == DtlsState::Handshaking) {
          EXPECT_EQ(std::get<ServerHandshake>(session->handshake()).state, ServerState::AwaitClientHello);
        }
      }
    }
  }
}

TEST(DtlsSession, ConnectedSessionAnswersRenegotiationDataAndRetransmissions) {
  Pair pair;
  std::vector<std::vector<uint8_t>> final_flight;  // the client's flight 5 as sent
  const auto run = run_dtls_link(pair.client, pair.server, [&](const LinkDatagram& d) {
    if (d.from_client && d.index >= 2) final_flight.push_back(*d.bytes);
    return LinkFate{};
  });
  expect_same_keys(run, kSrtpAeadAes256Gcm);
  ASSERT_FALSE(final_flight.empty());
  const util::Instant connected = run.end;

  // The client's flight arriving again makes the server resend its last
  // flight, at most once per half initial timeout.
  auto resends_after = [&](uint64_t ms) {
    for (const auto& datagram : final_flight) pair.server.handle_datagram(datagram, connected.saturating_add(util::Duration::from_millis(ms)));
    size_t count = 0;
    while (pair.server.poll_transmit()) ++count;
    return count;
  };
  EXPECT_EQ(resends_after(100), 0u);  // replays of the same records are dropped...
  EXPECT_EQ(pair.server.state(), DtlsState::Connected);

  // ...so make fresh ones: an encrypted ClientHello and application data.
  const auto hello = fragment(1, 3, 9, 0, {1, 2, 3});
  ASSERT_TRUE(pair.client.send_record(1, 22, hello).has_value());
  pair.client.flush_datagram();
  const std::vector<uint8_t> greeting = {'h', 'i'};
  ASSERT_TRUE(pair.client.send_record(1, 23, greeting).has_value());
  pair.client.flush_datagram();
  while (auto datagram = pair.client.poll_transmit()) pair.server.handle_datagram(*datagram, connected);
  auto answer = pair.server.poll_transmit();
  ASSERT_TRUE(answer.has_value());
  pair.client.handle_datagram(*answer, connected);  // a warning no_renegotiation: ignored
  EXPECT_EQ(pair.server.state(), DtlsState::Connected);
  EXPECT_EQ(pair.client.state(), DtlsState::Connected);
  std::vector<DtlsEvent> events;
  while (auto event = pair.server.poll_event()) events.push_back(std::move(*event));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<DtlsApplicationData>(events[0]).data, greeting);

  // The client's Finished sent again under a fresh record number is a
  // retransmission of the client's flight.
  auto resend_finished = [&](uint64_t ms) {
    const auto finished = fragment(20, 12, 5, 0, std::vector<uint8_t>(12, 0));
    EXPECT_TRUE(pair.client.send_record(1, 22, finished).has_value());
    pair.client.flush_datagram();
    const auto now = connected.saturating_add(util::Duration::from_millis(ms));
    while (auto datagram = pair.client.poll_transmit()) pair.server.handle_datagram(*datagram, now);
    size_t count = 0;
    while (pair.server.poll_transmit()) ++count;
    return count;
  };
  EXPECT_EQ(resend_finished(600), 1u);
  EXPECT_EQ(resend_finished(700), 0u);
  EXPECT_EQ(resend_finished(1200), 1u);
  EXPECT_EQ(pair.server.state(), DtlsState::Connected);
}


// A Finished whose verify_data is wrong, sealed with the right record keys,
// fails the side that checks it with BadFinished (alert decrypt_error); the
// genuine one was made unreadable on the way.
TEST(DtlsSession, WrongFinishedIsRefusedByEitherSide) {
  for (const bool client_checks : {true, false}) {
    SCOPED_TRACE(client_checks ? "the client checks the server's Finished" : "the server checks the client's Finished");
    Pair pair;
    bool forged = false;
    const auto run = run_dtls_link(pair.client, pair.server, [&](const LinkDatagram& d) {
      const bool last_flight = client_checks ? (!d.from_client && (*d.bytes)[0] == 20)
                                             : (d.from_client && d.bytes->size() > 13 && (*d.bytes)[13] == 11);
      if (forged || !last_flight) return LinkFate{};
      forged = true;
      auto damaged = *d.bytes;
      damaged.back() ^= 1;  // the tag of the Finished record, the datagram's last
      DtlsSession& sender = client_checks ? pair.server : pair.client;
      DtlsSession& checker = client_checks ? pair.client : pair.server;
      checker.handle_datagram(damaged, d.sent);
      const uint16_t message_seq = client_checks ? 6 : 5;
      EXPECT_TRUE(sender.send_record(1, 22, fragment(20, 12, message_seq, 0, std::vector<uint8_t>(12, 0))).has_value());
      sender.flush_datagram();
      return LinkFate{.drop = true};
    });
    ASSERT_TRUE(forged);
    const DtlsFailure* checker = failure_event(client_checks ? run.client_events : run.server_events);
    ASSERT_NE(checker, nullptr);
    EXPECT_EQ(checker->kind, DtlsErrorKind::BadFinished);
    const DtlsFailure* other = failure_event(client_checks ? run.server_events : run.client_events);
    if (!client_checks) {
      ASSERT_NE(other, nullptr);  // the client hears decrypt_error
      EXPECT_EQ(other->kind, DtlsErrorKind::AlertReceived);
      EXPECT_EQ(other->detail, 51);
    }
    EXPECT_EQ(connected_event(client_checks ? run.client_events : run.server_events), nullptr);
  }
}

// Under heavy random loss a handshake either ends with both sides holding
// the same keys or fails cleanly: no side is left with a timer running.
TEST(DtlsSession, RandomLossEndsInAgreementOrACleanFailure) {
  size_t agreed = 0;
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    Pair pair;
    uint32_t x = seed;
    const auto run = run_dtls_link(pair.client, pair.server, [&](const LinkDatagram&) {
      x = x * 1664525u + 1013904223u;
      return LinkFate{.drop = (x >> 24) < 110, .copies = (x >> 16 & 0xFF) < 20 ? 2u : 1u,
                      .extra_delay_ms = (x >> 8 & 0xFF) % 40};
    }, 10, 3'000'000);  // each new flight starts its own retransmission count
    const DtlsConnected* client = connected_event(run.client_events);
    const DtlsConnected* server = connected_event(run.server_events);
    if (client != nullptr && server != nullptr) {
      ++agreed;
      expect_same_keys(run, kSrtpAeadAes256Gcm);
      continue;
    }
    for (const DtlsSession* session : {&pair.client, &pair.server}) EXPECT_FALSE(session->deadline().has_value());
    if (client == nullptr) {
      EXPECT_EQ(pair.client.state(), DtlsState::Failed);
    }
  }
  EXPECT_GE(agreed, 10u);  // 43% loss still lets most through on retransmissions
}

}  // namespace
}  // namespace tavrin::dtls
