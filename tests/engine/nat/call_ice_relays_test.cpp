// TURN relays the stack lent a call, on their way back and at the call's end:
// every relay of a set-up returned in order (the one handed over and unused,
// one set aside in the slot, the unshared live relays of the slot's agent),
// the returned-relay queue's limit of 256, and a retired agent that refreshes
// with lifetime zero only the allocations it held alone, each as a farewell
// (over a stream: on the outgoing media queue from the media address). The
// relays are allocated against a scripted TURN server; the agent is the real
// full agent.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/ice_agent_upkeep.hpp"
#include "engine/nat/relays_fixture.hpp"
#include "engine/nat/stun_routing_fixture.hpp"
#include "nat/shared_relay.hpp"

namespace tavrin::engine {
namespace {

using test::addr;
using test::at_ms;
using testing::kTurnServer;
using testing::Link;
using testing::make_relays;

const auto kSocket = addr("192.0.2.10:4000");
const auto kOtherSocket = addr("192.0.2.10:4002");
const auto kSecondServer = addr("192.0.2.51:3478");

// An allocated relay of `socket` at `server`, taken from the stack's relays.
RelayHandOver allocated(const util::SocketAddress& socket, const util::SocketAddress& server = kTurnServer,
                        bool over_stream = false) {
  StackRelays relays = make_relays(over_stream, server);
  Link link(relays, over_stream);
  if (over_stream) {
    // The scripted server answers from kTurnServer; a stream needs no source.
    link.allocate(socket, at_ms(0));
  } else {
    relays.start_allocation(socket, at_ms(0));
    auto first = testing::sent(relays);
    EXPECT_EQ(first.size(), 1u);
    relays.receive_datagram(socket, server, link.server.challenge(first[0].payload, 401), at_ms(0));
    auto second = testing::sent(relays);
    EXPECT_EQ(second.size(), 1u);
    relays.receive_datagram(socket, server, link.server.allocated(second[0].payload), at_ms(0));
  }
  std::optional<RelayHandOver> lent = relays.hand_over(socket);
  EXPECT_TRUE(lent.has_value());
  return std::move(*lent);
}

// A controlled agent with a host candidate on kSocket that has not met the
// far end yet (relays join an agent before it is paired); its ids filled.
std::unique_ptr<routing_test::RealIceAgent> unpaired_agent() {
  auto credentials =
      ice::IceCredentials::make(routing_test::kAgentUfrag, routing_test::kAgentPassword, ice::kLocalUfragLongest);
  EXPECT_TRUE(credentials);
  auto made = ice::IceAgent::create({}, std::move(*credentials), nat::IceRole::Controlled, 77);
  EXPECT_TRUE(made);
  const ice::IceStreamAddress address{1, kSocket};
  EXPECT_TRUE(made->add_stream({&address, 1}));
  EXPECT_TRUE(ice::ice_start_gathering(*made, at_ms(0)));
  auto agent = std::make_unique<routing_test::RealIceAgent>(std::move(*made));
  endpoint::SeededRng ids(testing::test_seed(3), false);
  top_up_transaction_ids(*agent, ids);
  return agent;
}

// A pending agent on kSocket with a relay of its own at kTurnServer and,
// when asked, one at kSecondServer that `other_user` also uses.
PendingIceAgent agent_with_relays(bool shared_too, nat::SharedRelayHandle& other_user, bool over_stream = false) {
  auto agent = unpaired_agent();
  RelayHandOver own = allocated(kSocket, kTurnServer, over_stream);
  EXPECT_TRUE(agent->agent().add_relay(0, 1, kSocket, own.server, std::move(own.client), at_ms(0)));
  if (shared_too) {
    RelayHandOver lent = allocated(kSocket, kSecondServer);
    auto shared = nat::SharedRelay::create(lent.server, std::move(lent.client));
    other_user = nat::SharedRelay::register_user(shared);
    EXPECT_TRUE(agent->agent().add_shared_relay(0, 1, kSocket, shared, at_ms(0)));
  }
  // What the agent sent so far is not what these tests look at.
  while (agent->poll_transmit(at_ms(0))) {
  }
  return PendingIceAgent{std::move(agent), endpoint::SeededRng(testing::test_seed(9), false), kSocket, 0};
}

struct Returned {
  util::SocketAddress socket;
  util::SocketAddress server;
  friend bool operator==(const Returned&, const Returned&) = default;
};

std::vector<Returned> drain_returned(Engine& engine) {
  std::vector<Returned> out;
  while (auto relay = engine.pop_returned_relay()) {
    EXPECT_EQ(relay->client.state(), nat::TurnClientState::Allocated);
    out.push_back({relay->socket, relay->server});
  }
  return out;
}

TEST(CallIceRelays, ASetUpGivesBackTheRelayItDidNotUseAndItsAgentsUnsharedLiveRelays) {
  enum class SlotKind { Empty, SetAside, Agent, AgentWithShared };
  struct Case {
    const char* name;
    bool handed_over;
    SlotKind slot;
    std::vector<Returned> expected;
  };
  const Case cases[] = {
      {"nothing lent, empty slot", false, SlotKind::Empty, {}},
      {"the hand-over unused", true, SlotKind::Empty, {{kOtherSocket, kTurnServer}}},
      {"a relay set aside", false, SlotKind::SetAside, {{kOtherSocket, kSecondServer}}},
      {"the hand-over first, then the one set aside", true, SlotKind::SetAside,
       {{kOtherSocket, kTurnServer}, {kOtherSocket, kSecondServer}}},
      {"the agent's own relay, named by the slot's media socket", false, SlotKind::Agent, {{kSocket, kTurnServer}}},
      {"a relay the agent shares stays with its other user", true, SlotKind::AgentWithShared,
       {{kOtherSocket, kTurnServer}, {kSocket, kTurnServer}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    nat::SharedRelayHandle other_user;
    CallIceSlot slot = EmptyIceSlot{};
    switch (c.slot) {
      case SlotKind::Empty: break;
      case SlotKind::SetAside: slot = ReturnRelaySlot{allocated(kOtherSocket, kSecondServer)}; break;
      case SlotKind::Agent: slot = agent_with_relays(false, other_user); break;
      case SlotKind::AgentWithShared: slot = agent_with_relays(true, other_user); break;
    }
    std::optional<RelayHandOver> handover;
    if (c.handed_over) handover = allocated(kOtherSocket);
    engine.return_relays(std::move(slot), std::move(handover));
    EXPECT_EQ(drain_returned(engine), c.expected);
    // Giving relays back sends nothing.
    EXPECT_FALSE(engine.pop_farewell());
    EXPECT_FALSE(engine.pop_stream_farewell());
  }
}

TEST(CallIceRelays, TheReturnedRelayQueueKeepsTheNewest256) {
  Engine engine;
  // 257 returns of one relay each, on ports 1000..1256.
  for (uint16_t n = 0; n < 257; ++n) {
    RelayHandOver relay{nat::TurnClient(nat::TurnClientConfig{}), util::SocketAddress{kSocket.ip, uint16_t(1000 + n)},
                        kTurnServer};
    engine.return_relays(EmptyIceSlot{}, std::move(relay));
    EXPECT_EQ(engine.returned_relays(), std::min<size_t>(n + 1, 256));
  }
  std::vector<uint16_t> ports;
  while (auto relay = engine.pop_returned_relay()) ports.push_back(relay->socket.port);
  ASSERT_EQ(ports.size(), 256u);
  EXPECT_EQ(ports.front(), 1001);
  EXPECT_EQ(ports.back(), 1256);
}

TEST(CallIceRelays, ARetiredAgentRefreshesWithLifetimeZeroOnlyTheAllocationsItHeldAlone) {
  struct Case {
    const char* name;
    bool shared_too;
    bool over_stream;
  };
  const Case cases[] = {
      {"a lone relay over UDP", false, false},
      {"a lone relay and a shared one", true, false},
      {"a lone relay over a stream", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    nat::SharedRelayHandle other_user;
    engine.retire_ice_agent(7, agent_with_relays(c.shared_too, other_user, c.over_stream), at_ms(1000));

    std::vector<Farewell> farewells;
    while (auto next = engine.pop_farewell()) farewells.push_back(std::move(*next));
    std::vector<Farewell> outgoing;
    while (auto next = engine.pop_stream_farewell()) outgoing.push_back(std::move(*next));
    const std::vector<Farewell>& road = c.over_stream ? outgoing : farewells;
    EXPECT_TRUE((c.over_stream ? farewells : outgoing).empty());

    // Exactly one Refresh, of lifetime 0, to the lone relay's server; none
    // to the shared relay's.
    size_t refreshes = 0;
    for (const Farewell& farewell : road) {
      EXPECT_EQ(farewell.call, 7u);
      EXPECT_NE(farewell.destination, kSecondServer);
      if (!testing::is_request(farewell.packet, nat::stun_method::Refresh)) continue;
      ++refreshes;
      EXPECT_EQ(farewell.destination, kTurnServer);
      EXPECT_EQ(testing::lifetime_of(farewell.packet), 0u);
      EXPECT_EQ(farewell.source, c.over_stream ? std::optional(kSocket) : std::nullopt);
    }
    EXPECT_EQ(refreshes, 1u);
    // A retired agent's relays are released, not returned.
    EXPECT_EQ(engine.returned_relays(), 0u);
  }
}

TEST(CallIceRelays, ARelaySetAsideInASlotBeingRetiredGoesBackUnreleased) {
  Engine engine;
  engine.retire_ice_agent(3, ReturnRelaySlot{allocated(kOtherSocket)}, at_ms(1000));
  EXPECT_EQ(drain_returned(engine), (std::vector<Returned>{{kOtherSocket, kTurnServer}}));
  EXPECT_FALSE(engine.pop_farewell());
  EXPECT_FALSE(engine.pop_stream_farewell());
}

// A set-up that succeeded without the relay it was lent keeps nothing of
// it: the allocation is released at once by a Refresh of lifetime zero that
// leaves as the call's farewell (over a stream: from the relay's socket).
TEST(CallIceRelays, ARelayASucceededSetUpDidNotUseIsReleasedAsAFarewell) {
  for (const bool over_stream : {false, true}) {
    SCOPED_TRACE(over_stream ? "over a stream" : "over UDP");
    Engine engine;
    engine.keep_call_transport(6, ReturnRelaySlot{allocated(kOtherSocket, kTurnServer, over_stream)}, at_ms(500));
    std::vector<Farewell> farewells;
    while (auto next = engine.pop_farewell()) farewells.push_back(std::move(*next));
    while (auto next = engine.pop_stream_farewell()) farewells.push_back(std::move(*next));
    ASSERT_EQ(farewells.size(), 1u);
    EXPECT_EQ(farewells[0].call, 6u);
    EXPECT_EQ(farewells[0].destination, kTurnServer);
    EXPECT_TRUE(testing::is_request(farewells[0].packet, nat::stun_method::Refresh));
    EXPECT_EQ(testing::lifetime_of(farewells[0].packet), 0u);
    EXPECT_EQ(farewells[0].source, over_stream ? std::optional(kOtherSocket) : std::nullopt);
    EXPECT_EQ(engine.call_ice(6), nullptr);
    EXPECT_EQ(engine.returned_relays(), 0u);
  }
}

}  // namespace
}  // namespace tavrin::engine
