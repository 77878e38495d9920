// The NAT part's events of a poll: mappings (with the hand-over of a
// signalling socket's public address to the agent), STUN server changes,
// relays allocated, failed or released, and TURN stream notices, byte by byte.
#include <gtest/gtest.h>

#include "poll_doubles.hpp"

namespace tavrin::test {
namespace {

// Feeds events to a NAT double and checks the records that one poll delivers. A test installs a
// FakeNat, queues prober events, relay outcomes or closed connections on it, polls, and compares
// what landed in seen_. SetUp spends a first poll beforehand and clears seen_, so index 0 is the
// first event the test itself caused. Texts are compared apart from the record: text_offsets_
// names the pointer fields to read and has to fit the event type before the poll runs.
class NatEvents : public PollFixture {
 protected:
  void SetUp() override {
    PollFixture::SetUp();
    poll_ok(0);
    seen_.clear();
  }
  // Compares the whole record, padding included, so want has to start from zeroed memory. A field
  // left unset in want is a claim that the poll leaves it zero. A missing event ends only this
  // helper, because ASSERT_LT returns from the function it stands in and the test goes on.
  void expect(size_t index, const tavrin_event_t& want, const std::vector<std::string>& texts) {
    ASSERT_LT(index, seen_.size());
    EXPECT_EQ(std::memcmp(&seen_[index].record, &want, sizeof want), 0) << "event " << index;
    EXPECT_EQ(seen_[index].texts, texts);
  }
};

TEST_F(NatEvents, MappingsAndServerChanges) {
  FakeNat& nat = install_nat();
  nat.signalling["10.0.0.1:5060"] = 0;
  // This count is above UINT32_MAX. The event is expected to hold UINT32_MAX itself, so the count
  // is capped; cutting it to 32 bits would give 0.
  agent_->readvertise_answer = uint64_t{1} << 33;
  nat.prober_events.push_back(nat::prober_events::MappingMoved{address("10.0.0.1:5060"), address("203.0.113.1:40000"),
                                                               address("203.0.113.1:39000")});
  nat.prober_events.push_back(nat::prober_events::Unanswered{address("10.0.0.2:7000")});
  // The strings given to expect follow the order of these offsets, with "<null>" for a pointer
  // left null.
  text_offsets_ = {TAVRIN_PAYLOAD_OFFSET(tavrin_nat_event_t, local), TAVRIN_PAYLOAD_OFFSET(tavrin_nat_event_t, mapped),
                   TAVRIN_PAYLOAD_OFFSET(tavrin_nat_event_t, previous)};
  poll_ok(10);
  EXPECT_EQ(nat.timeout_runs, 1);
  tavrin_event_t want = blank(TAVRIN_EVENT_KIND_NAT_MAPPING);
  tavrin_nat_event_t& mapping = want.payload.nat;
  mapping.mapping = TAVRIN_NAT_MAPPING_MOVED;
  mapping.signalling = 1;
  mapping.accounts = UINT32_MAX;
  mapping.local_len = 13;
  mapping.mapped_len = 17;
  mapping.previous_len = 17;
  expect(0, want, {"10.0.0.1:5060", "203.0.113.1:40000", "203.0.113.1:39000"});
  // Two prober events came in, but only the move on the socket listed in signalling reaches the
  // agent.
  EXPECT_EQ(agent_->readvertised.size(), 1u);
  // mapping refers into want.payload, so this resets it too while the rest of the record stays.
  // The unanswered event must then carry 0 for signalling, accounts and the lengths of both
  // missing addresses.
  std::memset(&want.payload, 0, sizeof want.payload);
  mapping.mapping = TAVRIN_NAT_MAPPING_UNANSWERED;
  mapping.local_len = 13;
  expect(1, want, {"10.0.0.2:7000", "<null>", "<null>"});

  seen_.clear();
  nat.prober_events.push_back(nat::prober_events::ServerChanged{address("192.0.2.50:3478"), address("192.0.2.49:3478")});
  nat.prober_events.push_back(nat::prober_events::AllServersFailed{address("192.0.2.50:3478")});
  text_offsets_ = {TAVRIN_PAYLOAD_OFFSET(tavrin_stun_server_event_t, server),
                   TAVRIN_PAYLOAD_OFFSET(tavrin_stun_server_event_t, previous)};
  poll_ok(20);
  want = blank(TAVRIN_EVENT_KIND_STUN_SERVER);
  want.payload.stun_server.state = TAVRIN_STUN_SERVER_STATE_CHANGED;
  want.payload.stun_server.server_len = 15;
  want.payload.stun_server.previous_len = 15;
  expect(0, want, {"192.0.2.50:3478", "192.0.2.49:3478"});
  // server_len stays at 15 from the event before; only the state differs, and without a previous
  // server the length is 0 and the text null.
  want.payload.stun_server.state = TAVRIN_STUN_SERVER_STATE_ALL_FAILED;
  want.payload.stun_server.previous_len = 0;
  expect(1, want, {"192.0.2.50:3478", "<null>"});
}

TEST_F(NatEvents, RelaysAndTurnStreams) {
  FakeNat& nat = install_nat();
  nat.relays = true;
  nat.stream_relays = true;
  nat.protocol = TAVRIN_TRANSPORT_TLS;
  nat.relay_table = {address("10.0.0.5:6000"), address("10.0.0.6:6002"), address("10.0.0.7:6004")};
  engine_->used_sockets = {address("10.0.0.6:6002")};
  nat.closed.push_back(address("10.0.0.5:6000"));
  nat.outcomes.push_back(nat::RelayAllocated{address("10.0.0.6:6002"), address("198.51.100.7:50000"), std::nullopt});
  nat.outcomes.push_back(nat::RelayFailed{address("10.0.0.5:6000"), {"the server refused the credentials", 401}});
  poll_ok(10);
  // This has to be an ASSERT, since seen_[0] to seen_[3] are read below.
  ASSERT_EQ(kinds(), (std::vector<uint32_t>{TAVRIN_EVENT_KIND_NAT_RELAY, TAVRIN_EVENT_KIND_NAT_RELAY,
                                            TAVRIN_EVENT_KIND_NAT_RELAY, TAVRIN_EVENT_KIND_TURN_STREAM,
                                            TAVRIN_EVENT_KIND_TURN_STREAM}));
  // The failed relay and the one no call uses left the table.
  EXPECT_EQ(nat.removed, (std::vector<util::SocketAddress>{address("10.0.0.5:6000"), address("10.0.0.7:6004")}));
  EXPECT_EQ(nat.relay_table, std::vector<util::SocketAddress>{address("10.0.0.6:6002")});

  tavrin_nat_relay_event_t closed = seen_[0].record.payload.relay;
  EXPECT_EQ(closed.outcome, TAVRIN_NAT_RELAY_FAILED);
  // A closed connection brings no status, so the code is 0. The refusal two events later keeps its
  // 401.
  EXPECT_EQ(closed.code, 0u);
  EXPECT_EQ(closed.reason_len, 35u);  // "the connection to the server closed"
  tavrin_nat_relay_event_t allocated = seen_[1].record.payload.relay;
  EXPECT_EQ(allocated.outcome, TAVRIN_NAT_RELAY_ALLOCATED);
  EXPECT_EQ(allocated.relayed_len, 18u);
  EXPECT_EQ(allocated.mapped, nullptr);
  EXPECT_EQ(allocated.reason, nullptr);
  tavrin_nat_relay_event_t failed = seen_[2].record.payload.relay;
  EXPECT_EQ(failed.code, 401u);
  EXPECT_EQ(failed.reason_len, 34u);
  EXPECT_EQ(failed.relayed, nullptr);
  tavrin_turn_stream_event_t stream = seen_[3].record.payload.turn_stream;
  EXPECT_EQ(stream.state, TAVRIN_TURN_STREAM_CLOSED);
  EXPECT_EQ(stream.protocol, TAVRIN_TRANSPORT_TLS);
  EXPECT_EQ(stream.local_len, 13u);
  EXPECT_EQ(stream.server_len, 17u);
}

TEST_F(NatEvents, RelayTextsAreExact) {
  FakeNat& nat = install_nat();
  nat.relays = true;
  nat.outcomes.push_back(
      nat::RelayAllocated{address("10.0.0.6:6002"), address("198.51.100.7:50000"), address("203.0.113.9:6002")});
  nat.outcomes.push_back(nat::RelayFailed{address("[2001:db8::5]:6000"), {"no response", std::nullopt}});
  text_offsets_ = {TAVRIN_PAYLOAD_OFFSET(tavrin_nat_relay_event_t, local),
                   TAVRIN_PAYLOAD_OFFSET(tavrin_nat_relay_event_t, relayed),
                   TAVRIN_PAYLOAD_OFFSET(tavrin_nat_relay_event_t, mapped),
                   TAVRIN_PAYLOAD_OFFSET(tavrin_nat_relay_event_t, reason)};
  poll_ok(10);
  tavrin_event_t want = blank(TAVRIN_EVENT_KIND_NAT_RELAY);
  tavrin_nat_relay_event_t& relay = want.payload.relay;
  relay.outcome = TAVRIN_NAT_RELAY_ALLOCATED;
  relay.local_len = 13;
  relay.relayed_len = 18;
  relay.mapped_len = 16;
  expect(0, want, {"10.0.0.6:6002", "198.51.100.7:50000", "203.0.113.9:6002", "<null>"});
  std::memset(&want.payload, 0, sizeof want.payload);
  relay.outcome = TAVRIN_NAT_RELAY_FAILED;
  // The brackets count: 2001:db8::5 has 11 characters, the brackets make it 13 and :6000 makes it
  // 18. As the failure has no status, code stays 0.
  relay.local_len = 18;
  relay.reason_len = 11;
  expect(1, want, {"[2001:db8::5]:6000", "<null>", "<null>", "no response"});
}

}  // namespace
}  // namespace tavrin::test
