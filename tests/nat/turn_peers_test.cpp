// The TURN client's permissions, channel bindings and data path: channel
// numbers and their reservation, the answers to CreatePermission and
// ChannelBind, wrapping data as ChannelData or Send indications, and what
// relayed data is delivered.
#include <gtest/gtest.h>

#include "nat/turn_client.hpp"
#include "turn_test_server.hpp"

namespace tavrin::nat {
namespace {

using namespace testing;

const auto kPeerA = addr("192.0.2.10:4000");
const auto kPeerB = addr("192.0.2.11:4000");
const auto kPeerC = addr("192.0.2.12:4000");

// Sent requests of one method.
std::vector<std::vector<uint8_t>> of_method(const std::vector<std::vector<uint8_t>>& sent, uint16_t method) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& bytes : sent) {
    if (StunMessage::parse_exact(bytes)->method() == method) out.push_back(bytes);
  }
  return out;
}

// Answers every queued request with success.
void answer_all(TurnClient& client, TestServer& server, IdSource& ids, util::Instant now) {
  for (const auto& request : drain(client)) {
    ids.top_up(client);
    client.receive(server.success(request), now);
  }
}

TEST(TurnClientChannels, NumbersAndTheirReservation) {
  TestServer server;
  IdSource ids;
  TurnClient client = allocated_client(server, ids);
  ids.top_up(client);
  EXPECT_EQ(client.channel_for(kPeerA, at_ms(0)), 0x4000);
  EXPECT_EQ(client.channel_for(kPeerB, at_ms(0)), 0x4001);
  EXPECT_EQ(client.channel_for(kPeerA, at_ms(0)), 0x4000);  // the same peer keeps its number
  // A CreatePermission and a ChannelBind for each, as they were asked.
  const auto sent = drain(client);
  ASSERT_EQ(of_method(sent, stun_method::CreatePermission).size(), 2u);
  const auto binds = of_method(sent, stun_method::ChannelBind);
  ASSERT_EQ(binds.size(), 2u);
  const auto bind = StunMessage::parse_exact(binds[0]);
  const auto number = bind->attribute(stun_attr::ChannelNumber);
  EXPECT_EQ(std::vector<uint8_t>(number->begin(), number->end()), (std::vector<uint8_t>{0x40, 0x00, 0, 0}));
  EXPECT_EQ(bind->xor_addresses(stun_attr::XorPeerAddress), std::vector<util::SocketAddress>{kPeerA});

  // Peer A given up before it was bound: 0x4000 stays reserved 600 + 300 s.
  client.forget_peer(kPeerA.ip, at_ms(1000));
  EXPECT_EQ(client.channel_for(kPeerC, at_ms(1000)), 0x4002);
  EXPECT_EQ(client.channel_for(addr("192.0.2.10:4000"), at_ms(800'000)), 0x4000);  // the given-up peer gets it back
  client.forget_peer(kPeerA.ip, at_ms(800'000));
  // Past 1000 ms + 900 s the number is free for anyone.
  EXPECT_EQ(client.channel_for(addr("192.0.2.13:1"), at_ms(1'800'000)), 0x4000);
}

// A ChannelBind whose re-issue waited for transaction ids fails after its
// peer was given up and its number went to another peer: the failure
// reserves the number for the first peer again, yet asking for that peer
// again must not hand out the number the other peer holds.
TEST(TurnClientChannels, ALateFailureDoesNotGiveAHeldNumberBack) {
  TestServer server;
  IdSource ids;
  TurnClient client(config_with_credentials());
  auto supply = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) client.supply_transaction_id(id_number(ids.next++));
  };
  supply(1);
  client.allocate(at_ms(0));
  client.receive(server.challenge(only(client), 401), at_ms(0));
  supply(1);
  client.handle_timeout(at_ms(0));
  client.receive(server.allocated(only(client)), at_ms(0));
  ASSERT_EQ(client.transaction_ids_wanted(), 8u);  // the pool is empty
  supply(2);
  EXPECT_EQ(client.channel_for(kPeerA, at_ms(0)), 0x4000);
  const auto bind = of_method(drain(client), stun_method::ChannelBind).at(0);
  server.nonce = "nonce-0002";
  client.receive(server.challenge(bind, 438), at_ms(0));  // the re-issue waits for an id
  client.forget_peer(kPeerA.ip, at_ms(0));                 // 0x4000 kept for A until 900 s
  EXPECT_EQ(client.channel_for(kPeerB, at_ms(901'000)), 0x4000);
  supply(8);
  client.handle_timeout(at_ms(901'000));
  const auto reissued = of_method(drain(client), stun_method::ChannelBind);
  ASSERT_EQ(reissued.size(), 1u);  // A's, carrying 0x4000: B's waits for it
  client.receive(server.error(reissued[0], 403), at_ms(901'001));
  EXPECT_EQ(client.channel_for(kPeerA, at_ms(902'000)), 0x4001);
  EXPECT_EQ(client.channel_for(kPeerB, at_ms(902'000)), 0x4000);
}

TEST(TurnClientChannels, BindAnswers) {
  const struct {
    const char* name;
    uint16_t code;
    std::vector<TurnEvent> events;
    TurnClientState state;
    bool release_sent;
  } cases[] = {
      {"success", 0, {turn_events::PermissionCreated{kPeerA.ip}, turn_events::ChannelBound{kPeerA, 0x4000}},
       TurnClientState::Allocated, false},
      {"403", 403, {turn_events::ChannelFailed{kPeerA, {"refused by the server's administrator", 403}, 0x4000}},
       TurnClientState::Allocated, false},
      {"400", 400,
       {turn_events::ChannelFailed{kPeerA, {"error response 400", 400}, 0x4000},
        turn_events::Failed{{"the channel bindings disagree with the server", std::nullopt}}},
       TurnClientState::Closed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    IdSource ids;
    TurnClient client = allocated_client(server, ids);
    ids.top_up(client);
    client.channel_for(kPeerA, at_ms(0));
    const auto bind = of_method(drain(client), stun_method::ChannelBind).at(0);
    ids.top_up(client);
    client.receive(c.code ? server.error(bind, c.code) : server.success(bind), at_ms(10));
    EXPECT_EQ(events(client), c.events);
    EXPECT_EQ(client.state(), c.state);
    const auto sent = drain(client);
    EXPECT_EQ(sent.size(), c.release_sent ? 1u : 0u);
    if (c.release_sent) {
      const auto lifetime = StunMessage::parse_exact(sent[0])->attribute(stun_attr::Lifetime);
      EXPECT_EQ(std::vector<uint8_t>(lifetime->begin(), lifetime->end()), (std::vector<uint8_t>{0, 0, 0, 0}));
    }
    if (c.code == 0) {
      // Bound: refreshed at 540 s, lapses at 600 s without an answer.
      const auto& channel = client.channels().at(0);
      EXPECT_EQ(channel.refresh_at, at_ms(540'010));
      EXPECT_EQ(channel.expires_at, at_ms(600'010));
    }
    if (c.code == 403) {
      EXPECT_TRUE(client.channels().empty());
      EXPECT_EQ(client.channel_for(kPeerB, at_ms(20)), 0x4001);  // 0x4000 is held 300 s
    }
  }
}

TEST(TurnClientPermissions, ThreePeersInOrderAndOneGivenUp) {
  TestServer server;
  IdSource ids;
  TurnClient client(config_with_credentials());
  ids.top_up(client);
  client.allocate(at_ms(0));
  client.receive(server.challenge(only(client), 401), at_ms(0));
  const auto allocate = only(client);
  // Asked before the allocation exists, permissions wait for it and then go
  // out in one request, in the order asked.
  for (const auto& peer : {kPeerA, kPeerB, kPeerC}) client.add_permission(peer.ip, at_ms(0));
  EXPECT_TRUE(drain(client).empty());
  client.receive(server.allocated(allocate), at_ms(0));
  events(client);
  const auto request = only(client);
  EXPECT_EQ(StunMessage::parse_exact(request)->xor_addresses(stun_attr::XorPeerAddress),
            (std::vector<util::SocketAddress>{addr("192.0.2.10:0"), addr("192.0.2.11:0"), addr("192.0.2.12:0")}));
  client.forget_peer(kPeerB.ip, at_ms(1));  // given up while in progress
  client.receive(server.success(request), at_ms(2));
  EXPECT_EQ(events(client), (std::vector<TurnEvent>{turn_events::PermissionCreated{kPeerA.ip},
                                                    turn_events::PermissionCreated{kPeerC.ip}}));
  ASSERT_EQ(client.permissions().size(), 2u);
  EXPECT_EQ(client.permissions()[1].peer, kPeerC.ip);
  EXPECT_EQ(client.permissions()[1].refresh_at, at_ms(240'002));
  EXPECT_EQ(client.permissions()[1].expires_at, at_ms(300'002));

  // A failed CreatePermission removes its peers; the allocation stays.
  ids.top_up(client);
  client.add_permission(kPeerB.ip, at_ms(3));
  client.receive(server.error(only(client), 403), at_ms(4));
  const TurnEvent refused = turn_events::PermissionFailed{{"refused by the server's administrator", 403}, kPeerB.ip};
  EXPECT_EQ(events(client), std::vector<TurnEvent>{refused});
  EXPECT_EQ(client.permissions().size(), 2u);
  EXPECT_EQ(client.state(), TurnClientState::Allocated);

  // Unanswered refreshes let the permission lapse at 300 s; it is asked again.
  ids.top_up(client);
  client.handle_timeout(at_ms(240'002));
  const auto refresh = of_method(drain(client), stun_method::CreatePermission);
  ASSERT_EQ(refresh.size(), 1u);  // A and C together
  EXPECT_EQ(StunMessage::parse_exact(refresh[0])->xor_addresses(stun_attr::XorPeerAddress).size(), 2u);
  EXPECT_EQ(client.next_deadline(), at_ms(240'502));  // its retransmission
  for (uint64_t t : {240'502, 241'502, 243'502, 247'502, 255'502, 271'502, 279'502}) client.handle_timeout(at_ms(t));
  // The request failed (no response): both permissions are gone.
  EXPECT_TRUE(client.permissions().empty());
  EXPECT_EQ(events(client).size(), 2u);
}

TEST(TurnClientData, WrappingAndUnwrapping) {
  TestServer server;
  IdSource ids;
  TurnClient client = allocated_client(server, ids);
  std::vector<uint8_t> out;
  const std::vector<uint8_t> payload{1, 2, 3, 4, 5};
  EXPECT_EQ(client.wrap_data(kPeerA, payload, out).error(), TurnWrapRefusal::NoPermission);
  TurnClient idle(config_with_credentials());
  EXPECT_EQ(idle.wrap_data(kPeerA, payload, out).error(), TurnWrapRefusal::NotAllocated);

  ids.top_up(client);
  client.add_permission(kPeerA.ip, at_ms(0));
  answer_all(client, server, ids, at_ms(0));
  events(client);
  // A Send indication: XOR-PEER-ADDRESS and DATA, no integrity, no FINGERPRINT.
  ASSERT_EQ(client.wrap_data(kPeerA, payload, out), 20u + 12 + 12);
  const auto send = StunMessage::parse_exact(out);
  ASSERT_TRUE(send.has_value());
  EXPECT_EQ(send->stun_class(), StunClass::Indication);
  EXPECT_EQ(send->method(), stun_method::Send);
  EXPECT_EQ(send->xor_addresses(stun_attr::XorPeerAddress), std::vector<util::SocketAddress>{kPeerA});
  EXPECT_EQ(send->verify_fingerprint(), IntegrityCheck::Absent);
  EXPECT_FALSE(send->has_integrity());
  while (client.transaction_ids_wanted() < 8) client.wrap_data(kPeerA, payload, out);
  EXPECT_EQ(client.wrap_data(kPeerA, payload, out).error(), TurnWrapRefusal::NoTransactionId);

  // A Data indication from a permitted peer is delivered; from another, not.
  auto data_indication = [&](const util::SocketAddress& peer) {
    StunWriter w(StunClass::Indication, stun_method::Data, id_number(7));
    (void)w.add_xor_address(stun_attr::XorPeerAddress, peer);
    (void)w.add_attribute(stun_attr::Data, payload);
    return std::move(w).take();
  };
  const auto from_a = data_indication(kPeerA);
  const auto read = client.receive(from_a, at_ms(1));
  ASSERT_EQ(read.kind, TurnReceived::Kind::Data);
  EXPECT_EQ(read.data, (TurnData{kPeerA, 36, 41}));
  EXPECT_EQ(client.unwrap_datagram(from_a), (TurnData{kPeerA, 36, 41}));
  EXPECT_EQ(client.receive(data_indication(kPeerB), at_ms(1)).kind, TurnReceived::Kind::NotMine);
  EXPECT_FALSE(client.unwrap_datagram(data_indication(kPeerB)).has_value());

  // An ICMP report is received as such, and is not data to unwrap.
  StunWriter icmp(StunClass::Indication, stun_method::Data, id_number(8));
  (void)icmp.add_xor_address(stun_attr::XorPeerAddress, kPeerA);
  const uint8_t report[8] = {0, 0, 3, 1, 0, 0, 5, 0xdc};
  (void)icmp.add_attribute(stun_attr::Icmp, report);
  const auto icmp_bytes = std::move(icmp).take();
  const auto icmp_read = client.receive(icmp_bytes, at_ms(1));
  EXPECT_EQ(icmp_read.kind, TurnReceived::Kind::Icmp);
  EXPECT_EQ(icmp_read.icmp_type, 3);
  EXPECT_EQ(icmp_read.icmp_code, 1);
  EXPECT_EQ(icmp_read.icmp_error, 1500u);
  EXPECT_FALSE(client.unwrap_datagram(icmp_bytes).has_value());

  // Unbound number: not delivered. Bound: ChannelData, padding ignored on UDP.
  const std::vector<uint8_t> channel_data{0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0};
  EXPECT_EQ(client.receive(channel_data, at_ms(1)).kind, TurnReceived::Kind::NotMine);
  ids.top_up(client);
  client.channel_for(kPeerA, at_ms(2));
  answer_all(client, server, ids, at_ms(2));
  EXPECT_EQ(client.receive(channel_data, at_ms(3)).data, (TurnData{kPeerA, 4, 9}));
  EXPECT_EQ(client.unwrap_datagram(channel_data), (TurnData{kPeerA, 4, 9}));
  const std::vector<uint8_t> short_data{0x40, 0x00, 0x00, 0x09, 1, 2, 3};
  EXPECT_FALSE(client.unwrap_datagram(short_data).has_value());
  out.clear();
  ASSERT_EQ(client.wrap_data(kPeerA, payload, out), 9u);  // unpadded over UDP
  EXPECT_EQ(out, std::vector<uint8_t>(channel_data.begin(), channel_data.begin() + 9));
}

TEST(TurnClientData, ChannelDataLimitsOverAStream) {
  TestServer server;
  IdSource ids;
  TurnClient client = allocated_client(server, ids, true);
  ids.top_up(client);
  client.channel_for(kPeerA, at_ms(0));
  answer_all(client, server, ids, at_ms(0));
  std::vector<uint8_t> out;
  const std::vector<uint8_t> largest(65535, 0xAB);
  ASSERT_EQ(client.wrap_data(kPeerA, largest, out), 65540u);
  EXPECT_EQ(out.size(), 65540u);
  EXPECT_EQ(out[2], 0xFF);
  EXPECT_EQ(out[3], 0xFF);
  EXPECT_EQ(out.back(), 0);  // one byte of padding
  const std::vector<uint8_t> too_large(65536, 0xAB);
  EXPECT_EQ(client.wrap_data(kPeerA, too_large, out).error(), TurnWrapRefusal::CannotWrite);
  EXPECT_EQ(out.size(), 65540u);
  // A 5-byte payload takes 12 bytes on the stream.
  out.clear();
  EXPECT_EQ(client.wrap_data(kPeerA, std::vector<uint8_t>(5, 1), out), 12u);
}

}  // namespace
}  // namespace tavrin::nat
