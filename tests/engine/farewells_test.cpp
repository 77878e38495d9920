// The last datagrams of a call's ICE state: the farewell queue's limit shared
// by every way in, the two roads a datagram takes (over a stream with the
// media address as its source, else without one), and a retired agent's
// zero-lifetime refreshes queued before the agent is dropped.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/session/ice_agent_double.hpp"

namespace tavrin::engine {
namespace {

using session_test::IceAgentDouble;
using session_test::IceAgentLog;

util::SocketAddress address(const char* text) { return *util::SocketAddress::parse(text); }

const util::SocketAddress kMediaAddress = address("192.0.2.10:40000");
const util::Instant kNow = util::Instant::from_offset(util::Duration::from_secs(50));

std::vector<Farewell> drain_farewells(Engine& engine) {
  std::vector<Farewell> out;
  while (auto next = engine.pop_farewell()) out.push_back(std::move(*next));
  return out;
}

std::vector<Farewell> drain_outgoing(Engine& engine) {
  std::vector<Farewell> out;
  while (auto next = engine.pop_stream_farewell()) out.push_back(std::move(*next));
  return out;
}

TEST(EngineFarewells, TheQueuesWaysInShareOneLimitAndThe257thPushesOutTheFirst) {
  Engine engine;
  const util::SocketAddress destination = address("192.0.2.7:4000");
  for (uint32_t call = 1; call <= 257; ++call) {
    // Goodbyes of ended media and agents' datagrams alternate.
    if (call % 2) {
      engine.push_farewell(destination, call, {uint8_t(call)});
    } else {
      engine.queue_farewell(Farewell{call, 0, {uint8_t(call)}, destination});
    }
  }
  const std::vector<Farewell> kept = drain_farewells(engine);
  ASSERT_EQ(kept.size(), 256u);
  EXPECT_EQ(kept.front().call, 2u);
  EXPECT_EQ(kept.back().call, 257u);
  EXPECT_EQ(kept.back().packet, std::vector<uint8_t>{1});  // 257 & 0xff
  EXPECT_EQ(kept.back().destination, destination);
  EXPECT_EQ(kept.back().source, std::nullopt);
}

TEST(EngineFarewells, ADatagramOverAStreamKeepsTheMediaAddressAsItsSourceAndOthersCarryNone) {
  struct Case {
    const char* name;
    bool media_address;
    bool over_stream;
    bool outgoing_media;  // else the farewell queue
  };
  const Case cases[] = {
      {"over a stream, from the media address", true, true, true},
      {"a datagram of a call with a media address", true, false, false},
      {"over a stream of a call without a media address", false, true, false},
      {"a datagram of a call without a media address", false, false, false},
  };
  const util::SocketAddress server = address("198.51.100.3:3478");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    const nat::IceTransmit datagram{server, {0x00, 0x04, 0x00, 0x00}, c.over_stream};
    engine.queue_farewell_datagram(5, c.media_address ? std::optional(kMediaAddress) : std::nullopt, datagram);
    std::vector<Farewell> farewells = drain_farewells(engine);
    std::vector<Farewell> outgoing = drain_outgoing(engine);
    ASSERT_EQ(outgoing.size(), c.outgoing_media ? 1u : 0u);
    ASSERT_EQ(farewells.size(), c.outgoing_media ? 0u : 1u);
    const Farewell& queued = c.outgoing_media ? outgoing.front() : farewells.front();
    EXPECT_EQ(queued.call, 5u);
    EXPECT_EQ(queued.destination, server);
    EXPECT_EQ(queued.packet, datagram.bytes);
    EXPECT_EQ(queued.source, c.outgoing_media ? std::optional(kMediaAddress) : std::nullopt);
  }

  // A list keeps its order on each road.
  Engine engine;
  engine.queue_agent_farewells(6, kMediaAddress,
                               {{server, {1}, true}, {address("192.0.2.9:9"), {2}, false}, {server, {3}, true}});
  std::vector<Farewell> outgoing = drain_outgoing(engine);
  ASSERT_EQ(outgoing.size(), 2u);
  EXPECT_EQ(outgoing[0].packet, std::vector<uint8_t>{1});
  EXPECT_EQ(outgoing[1].packet, std::vector<uint8_t>{3});
  std::vector<Farewell> farewells = drain_farewells(engine);
  ASSERT_EQ(farewells.size(), 1u);
  EXPECT_EQ(farewells[0].packet, std::vector<uint8_t>{2});
}

// An agent double whose relays, when released, each queue a refresh of
// lifetime zero (2 bytes, 0x00 0x04) to its server.
std::shared_ptr<IceAgentLog> keep_agent_with_relays(Engine& engine, uint32_t call,
                                                    const std::vector<util::SocketAddress>& servers) {
  auto log = std::make_shared<IceAgentLog>();
  for (const util::SocketAddress& server : servers) {
    nat::RelaySummary relay;
    relay.server = server;
    log->relays.push_back(relay);
  }
  engine.keep_call_transport(
      call, engine.pending_ice_agent(std::make_unique<IceAgentDouble>(log), kMediaAddress, 0), kNow);
  return log;
}

TEST(EngineFarewells, ARetiredAgentQueuesItsZeroLifetimeRefreshesBeforeItIsDropped) {
  Engine engine;
  const util::SocketAddress first = address("198.51.100.3:3478");
  const util::SocketAddress second = address("198.51.100.4:3478");
  auto log = keep_agent_with_relays(engine, 8, {first, second});
  log->ids_wanted = 3;
  // A check still waiting over the stream to a TURN server goes out first.
  log->datagrams.push_back(nat::IceTransmit{first, {0x17}, true});
  ASSERT_NE(engine.call_ice(8), nullptr);

  engine.release_call_ice(8, kNow);
  EXPECT_EQ(engine.call_ice(8), nullptr) << "the ICE agents map loses the call's entry";
  EXPECT_EQ(engine.kept_ice_slots(), 0u);
  EXPECT_EQ(log.use_count(), 1) << "the agent is dropped";
  EXPECT_EQ(log->ids.size(), 3u) << "its transaction ids were topped up first";
  EXPECT_EQ(log->releases, std::vector<util::Instant>{kNow});

  std::vector<Farewell> farewells = drain_farewells(engine);
  ASSERT_EQ(farewells.size(), 2u);
  EXPECT_EQ(farewells[0].destination, first);
  EXPECT_EQ(farewells[1].destination, second);
  for (const Farewell& refresh : farewells) {
    EXPECT_EQ(refresh.call, 8u);
    EXPECT_EQ(refresh.packet, (std::vector<uint8_t>{0x00, 0x04}));
    EXPECT_EQ(refresh.source, std::nullopt);
  }
  std::vector<Farewell> outgoing = drain_outgoing(engine);
  ASSERT_EQ(outgoing.size(), 1u);
  EXPECT_EQ(outgoing[0].source, kMediaAddress);

  // Nothing is left to release a second time.
  engine.release_call_ice(8, kNow);
  EXPECT_TRUE(drain_farewells(engine).empty());
}

TEST(EngineFarewells, AKeptSlotRetiresTheOneItReplacesAndAResponderLeavesNothing) {
  Engine engine;
  auto replaced = keep_agent_with_relays(engine, 3, {address("198.51.100.3:3478")});
  auto kept = keep_agent_with_relays(engine, 3, {address("198.51.100.5:3478")});
  EXPECT_EQ(replaced.use_count(), 1);
  EXPECT_EQ(replaced->releases, std::vector<util::Instant>{kNow});
  EXPECT_TRUE(kept->releases.empty());
  std::vector<Farewell> farewells = drain_farewells(engine);
  ASSERT_EQ(farewells.size(), 1u);
  EXPECT_EQ(farewells[0].destination, address("198.51.100.3:3478"));

  // An empty slot keeps nothing and leaves the kept agent alone.
  engine.keep_call_transport(3, EmptyIceSlot{}, kNow);
  EXPECT_EQ(kept.use_count(), 2);

  // A responder replacing the agent retires it; released, the responder
  // itself leaves no datagram.
  engine.keep_call_transport(3, LiteIceSlot{std::make_unique<nat::IceLite>("ufra", "passwordpasswordpasswo", 7)},
                             kNow);
  EXPECT_EQ(kept.use_count(), 1);
  EXPECT_EQ(drain_farewells(engine).size(), 1u);
  ASSERT_NE(engine.call_ice(3), nullptr);
  EXPECT_TRUE(std::holds_alternative<LiteIceSlot>(*engine.call_ice(3)));
  engine.release_call_ice(3, kNow);
  EXPECT_EQ(engine.call_ice(3), nullptr);
  EXPECT_TRUE(drain_farewells(engine).empty());
  EXPECT_TRUE(drain_outgoing(engine).empty());
}

}  // namespace
}  // namespace tavrin::engine
