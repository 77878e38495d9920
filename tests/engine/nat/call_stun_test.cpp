// The calls' side of the STUN switch: requests held for calls without media
// (retransmissions, the bound of 16, the 39.5 s age), the credential test
// that decides whether a request is a call's, the order in which running
// sessions and ICE map slots are asked, and the slots' input and output with
// a real ICE-lite responder, a real full agent and a full agent stand-in.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <string>
#include <vector>

#include "engine/nat/call_stun.hpp"
#include "engine/nat/stun_routing_fixture.hpp"
#include "nat/ice/ice_records.hpp"
#include "nat/stun_credentials.hpp"
#include "nat/stun_writer.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::engine {
namespace {

using test::addr;
using test::at_ms;

const auto kMedia = addr("10.0.0.1:4000");
const auto kFar = addr("198.51.100.7:5000");

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A Binding request with USERNAME `username`, then the integrity attributes
// asked for with their passwords (none: left out).
std::vector<uint8_t> request(std::string_view username, std::optional<std::string_view> sha1,
                             std::optional<std::string_view> sha256, uint8_t id = 1,
                             nat::StunClass stun_class = nat::StunClass::Request) {
  nat::StunTransactionId tid{};
  tid[0] = id;
  nat::StunWriter writer(stun_class, nat::stun_method::Binding, tid);
  EXPECT_TRUE(writer.add_attribute(nat::stun_attr::Username, bytes_of(username)));
  if (sha1) {
    EXPECT_TRUE(writer.add_message_integrity(bytes_of(*sha1)));
  }
  if (sha256) {
    EXPECT_TRUE(writer.add_message_integrity_sha256(bytes_of(*sha256)));
  }
  return std::move(writer).take();
}

TEST(StunRoutingCredentials, OnlyAnAuthenticRequestForTheUfragIsTheCalls) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool matches;
  };
  std::vector<uint8_t> trailing = request("local:far", "secret", std::nullopt);
  trailing.push_back(0);
  const std::vector<Case> cases = {
      {"MESSAGE-INTEGRITY passes", request("local:far", "secret", std::nullopt), true},
      {"MESSAGE-INTEGRITY-SHA256 passes", request("local:far", std::nullopt, "secret"), true},
      {"the ufrag and a colon alone", request("local:", "secret", std::nullopt), false},
      {"another ufrag", request("other:far", "secret", std::nullopt), false},
      {"the ufrag without a colon", request("localfar", "secret", std::nullopt), false},
      {"a failing SHA256 decides over a passing SHA1", request("local:far", "secret", "wrong"), false},
      {"the wrong password", request("local:far", "wrong", std::nullopt), false},
      {"no integrity", request("local:far", std::nullopt, std::nullopt), false},
      {"an answer, not a request", request("local:far", "secret", std::nullopt, 1, nat::StunClass::SuccessResponse),
       false},
      {"a trailing byte", trailing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stun_request_for_credentials(c.bytes, "local", "secret"), c.matches);
  }
}

TEST(StunRoutingHeld, RetransmissionsReplaceAndTheQueueKeepsSixteenYoungOnes) {
  HeldStunMap held;
  held.hold(kMedia, request("local:far", "secret", std::nullopt, 1), kFar, at_ms(0));
  held.hold(kMedia, request("local:far", "secret", std::nullopt, 1), addr("198.51.100.7:5001"), at_ms(100));
  ASSERT_EQ(held.held(kMedia), 1u) << "a retransmission replaces its copy";
  for (uint8_t id = 2; id <= 17; ++id) {
    held.hold(kMedia, request("local:far", "secret", std::nullopt, id), kFar, at_ms(100 + id));
  }
  EXPECT_EQ(held.held(kMedia), kHeldStunPerSocket);
  // Taken 39.5 s after the first: the oldest surviving one (id 2, held at
  // 102 ms) is 39.5 s old and left out; id 3 (103 ms) is 39.499 s old.
  std::vector<HeldStun> taken = held.take(kMedia, at_ms(39'602));
  ASSERT_EQ(taken.size(), 15u);
  EXPECT_EQ(taken.front().bytes[8], 3);
  EXPECT_EQ(taken.back().bytes[8], 17);
  EXPECT_EQ(held.sockets(), 0u) << "the socket's queue left the map";
  EXPECT_TRUE(held.take(kMedia, at_ms(40'000)).empty());
}

// A running session as the switch sees it: a fixed claim, and the datagrams
// it was given.
struct SessionDouble : SessionStunPort {
  explicit SessionDouble(StunClaim c) : answer(c) {}
  StunClaim claim_datagram(const util::SocketAddress&, std::span<const uint8_t>) override { return answer; }
  bool take_datagram(std::span<const uint8_t>, const util::SocketAddress&, util::Instant) override {
    ++received;
    return true;
  }
  std::optional<util::SocketAddress> relay_stream_server() override { return std::nullopt; }
  RelayStreamRead read_relay_stream(std::span<const uint8_t>, std::vector<uint8_t>&, util::Instant) override {
    return {};
  }
  void relay_stream_closed(util::Instant) override {}
  StunClaim answer;
  int received = 0;
};

TEST(StunRoutingClassify, SessionsThenSlotsInTheirOrder) {
  using K = StunTarget::Kind;
  const std::vector<uint8_t> check = nat::stun_check_request(nat::StunTransactionId{}, {
      std::vector<uint8_t>{'l', 'i', 't', 'e'}, util::SecretBuffer(std::string_view("lite-password"))},
      bytes_of("far"), 1000, true, true, 7).value();
  struct Case {
    const char* name;
    std::vector<StunClaim> sessions;
    bool slot;             // an ICE-lite slot on the socket
    bool slot_path;        // whose selected path's remote end is the source
    K kind;
    size_t session = 0;  // which session, for K::Session
  };
  using C = StunClaim;
  const std::vector<Case> cases = {
      {"the first session whose ICE says it is its own", {C::NotOurs, C::Ours, C::Ours}, false, false, K::Session, 1},
      {"a slot that claims it beats relay control", {C::RelayControl}, true, true, K::IceMap},
      {"relay control beats a slot that does not claim it", {C::NotOurs, C::RelayControl}, true, false, K::Session, 1},
      {"slots before an unclaiming session", {C::NotOurs}, true, false, K::IceMap},
      {"the first session gets what nobody claims", {C::NotOurs, C::NotOurs}, false, false, K::Session, 0},
      {"nobody on the socket", {}, false, false, K::Nobody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<SessionDouble> doubles(c.sessions.begin(), c.sessions.end());
    std::vector<SessionStunPort*> sessions;
    for (SessionDouble& d : doubles) sessions.push_back(&d);
    CallIceSlot slot = LiteIceSlot{std::make_unique<nat::IceLite>("lite", "lite-password", 5)};
    if (c.slot_path) {
      auto& lite = *std::get<LiteIceSlot>(slot).responder;
      ASSERT_EQ(lite.serve_request(1, kMedia, kFar, check).kind, nat::IceLiteOutcome::Kind::Answered);
    }
    std::vector<IceSlotRef> slots;
    if (c.slot) slots.push_back({3, &slot, kMedia});
    const std::vector<uint8_t> datagram = request("nobody:far", "x", std::nullopt);
    const StunTarget target = classify_stun(sessions, slots, kFar, datagram);
    EXPECT_EQ(target.kind, c.kind);
    if (c.kind == K::Session) {
      EXPECT_EQ(target.session, sessions[c.session]);
    }
  }
}

// A full agent stand-in: it consumes what it is told to and sends what it
// queued, and counts the transaction ids it was given.
struct AgentDouble : nat::IceAgent {
  std::optional<nat::IcePath> send_path(size_t, uint16_t) const override { return std::nullopt; }
  std::optional<nat::IceWrapped> wrap_for_path(size_t, uint16_t, std::span<const uint8_t>, std::span<uint8_t>,
                                               util::Instant) override {
    return std::nullopt;
  }
  std::optional<nat::IceTransmit> poll_transmit(util::Instant) override {
    if (queued.empty()) return std::nullopt;
    nat::IceTransmit next = std::move(queued.front());
    queued.pop_front();
    return next;
  }
  size_t transaction_ids_wanted() const override { return ids < 4 ? 4 - ids : 0; }
  void supply_transaction_id(std::span<const uint8_t, nat::kIceTransactionIdSize>) override { ++ids; }
  std::optional<util::Instant> poll_timeout() const override { return std::nullopt; }
  void handle_timeout(util::Instant) override {}
  void release_relays(util::Instant) override {}
  std::vector<nat::PathCandidateRecord> path_candidates(size_t) const override { return {}; }
  std::vector<nat::RelaySummary> relay_summaries() const override { return {}; }
  ice::IceClaim claims_datagram(const util::SocketAddress&, const util::SocketAddress&,
                                std::span<const uint8_t>) const override {
    return ice::IceClaim::NotOurs;
  }
  nat::IceReceive receive(const util::SocketAddress&, const util::SocketAddress&, std::span<const uint8_t>,
                          util::Instant) override {
    ++received;
    return {consumes ? nat::IceReceive::Kind::Consumed : nat::IceReceive::Kind::NotOurs};
  }
  nat::IceReceive receive_relay_datagram(const util::SocketAddress&, const util::SocketAddress&,
                                         std::span<const uint8_t>, util::Instant) override {
    return {};
  }
  bool append_relay_stream(const util::SocketAddress&, const util::SocketAddress&,
                           std::span<const uint8_t>) override {
    return false;
  }
  std::expected<std::optional<nat::IceReceive>, nat::TurnFramingError> receive_relay_stream(
      const util::SocketAddress&, const util::SocketAddress&, std::vector<uint8_t>&, util::Instant) override {
    return std::optional<nat::IceReceive>{};
  }
  void relay_stream_closed(const util::SocketAddress&, const util::SocketAddress&, util::Instant) override {}
  std::expected<void, nat::IceError> set_remote_stream(size_t, const nat::IceSdpAttributes&, util::Instant) override {
    return {};
  }
  std::expected<void, nat::IceError> restart(const nat::IceCredentialsText&) override { return {}; }
  void announce_credentials(std::optional<nat::IceCredentialsText>) override {}
  std::vector<nat::SdpCandidate> local_candidates(size_t) const override { return {}; }
  std::optional<nat::IcePath> selected_pair(size_t, uint16_t) const override { return std::nullopt; }
  std::vector<std::shared_ptr<nat::SharedRelay>> live_relays() const override { return {}; }
  std::optional<nat::IceEvent> poll_event() override { return std::nullopt; }
  std::vector<nat::BareRelay> into_live_relays() override { return {}; }

  bool consumes = false;
  int received = 0;
  size_t ids = 0;
  std::deque<nat::IceTransmit> queued;
};

CallIceSlot agent_slot(AgentDouble*& agent) {
  auto owned = std::make_unique<AgentDouble>();
  agent = owned.get();
  return PendingIceAgent{std::move(owned), endpoint::SeededRng(std::array<uint8_t, 32>{4}, false), kMedia, 0};
}

TEST(StunRoutingSlots, TheFirstSlotThatConsumesEndsTheSearchAndSlotsAnswerInCallOrder) {
  AgentDouble* agent = nullptr;
  CallIceSlot full = agent_slot(agent);
  CallIceSlot lite = LiteIceSlot{std::make_unique<nat::IceLite>("lite", "lite-password", 5)};
  const std::vector<IceSlotRef> slots = {{2, &full, kMedia}, {5, &lite, kMedia}};
  const std::vector<uint8_t> check = nat::stun_check_request(nat::StunTransactionId{9}, {
      std::vector<uint8_t>{'l', 'i', 't', 'e'}, util::SecretBuffer(std::string_view("lite-password"))},
      bytes_of("far"), 1000, false, true, 7).value();

  // The agent does not take it: the responder answers it.
  EXPECT_TRUE(offer_stun_to_ice_slots(slots, kFar, check, at_ms(0)));
  EXPECT_EQ(agent->received, 1);
  EXPECT_EQ(agent->ids, 4u) << "the agent's ids are topped up before it is asked";
  // Media is not the responder's, and the agent does not consume it.
  const std::vector<uint8_t> rtp = {0x80, 0x00, 0x00, 0x01};
  EXPECT_FALSE(offer_stun_to_ice_slots(slots, kFar, rtp, at_ms(1)));
  // Now the agent consumes: the responder is not asked.
  agent->consumes = true;
  EXPECT_TRUE(offer_stun_to_ice_slots(slots, kFar, check, at_ms(2)));

  // Output: the agent (call 2) first, over its stream, then the responder.
  agent->queued.push_back({addr("192.0.2.50:3478"), {7, 7}, true});
  std::optional<CallStunDatagram> first = poll_ice_slots(slots, at_ms(3));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->call, 2u);
  EXPECT_TRUE(first->over_stream);
  EXPECT_EQ(first->source, kMedia);
  std::optional<CallStunDatagram> second = poll_ice_slots(slots, at_ms(3));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->call, 5u);
  EXPECT_EQ(second->destination, kFar);
  EXPECT_FALSE(second->over_stream);
  EXPECT_EQ(nat::StunMessage::parse_exact(second->bytes)->stun_class(), nat::StunClass::SuccessResponse);
  EXPECT_FALSE(poll_ice_slots(slots, at_ms(3)).has_value());
}

// A slot's full agent claims by its own test, on the slot's socket: what it
// claims goes to the ICE map even when a session on the socket says the
// datagram is its TURN server's; what it does not claim goes to that session.
TEST(StunRoutingClassify, AFullAgentsClaimComesBeforeASessionsRelayControl) {
  using K = StunTarget::Kind;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    util::SocketAddress slot_socket;
    K kind;
  };
  const std::vector<uint8_t> rtp = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::vector<Case> cases = {
      {"a check to the agent's credentials", routing_test::check_to_agent(1), kMedia, K::IceMap},
      {"media from the far candidate", rtp, kMedia, K::IceMap},
      {"a check to other credentials", request("nobody:far", "x", std::nullopt), kMedia, K::Session},
      {"the agent's check on a socket the agent has no host on", routing_test::check_to_agent(1),
       addr("10.0.0.1:4002"), K::Session},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallIceSlot slot = PendingIceAgent{routing_test::controlled_agent(kMedia, kFar, at_ms(0)),
                                       endpoint::SeededRng(std::array<uint8_t, 32>{4}, false), c.slot_socket, 0};
    const std::vector<IceSlotRef> slots = {{3, &slot, c.slot_socket}};
    SessionDouble relay(StunClaim::RelayControl);
    SessionStunPort* sessions[] = {&relay};
    const StunTarget target = classify_stun(sessions, slots, kFar, c.bytes);
    EXPECT_EQ(target.kind, c.kind);
    EXPECT_EQ(target.session, c.kind == K::Session ? &relay : nullptr);
  }
}

// The ICE map's real agent answers the check it claimed, and its answer
// leaves from the slot's socket to the far candidate.
TEST(StunRoutingSlots, ARealAgentAnswersTheCheckItClaimed) {
  CallIceSlot slot = PendingIceAgent{routing_test::controlled_agent(kMedia, kFar, at_ms(0)),
                                     endpoint::SeededRng(std::array<uint8_t, 32>{4}, false), kMedia, 0};
  const std::vector<IceSlotRef> slots = {{3, &slot, kMedia}};
  const std::vector<uint8_t> check = routing_test::check_to_agent(7);
  ASSERT_EQ(classify_stun({}, slots, kFar, check).kind, StunTarget::Kind::IceMap);
  ASSERT_TRUE(offer_stun_to_ice_slots(slots, kFar, check, at_ms(10)));
  std::optional<CallStunDatagram> answer;
  while (auto next = poll_ice_slots(slots, at_ms(10))) {
    const auto message = nat::StunMessage::parse_exact(next->bytes);
    if (message && message->stun_class() == nat::StunClass::SuccessResponse) answer = std::move(next);
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->call, 3u);
  EXPECT_EQ(answer->source, kMedia);
  EXPECT_EQ(answer->destination, kFar);
  EXPECT_EQ(nat::StunMessage::parse_exact(answer->bytes)->transaction_id()[0], 7);
}

}  // namespace
}  // namespace tavrin::engine
