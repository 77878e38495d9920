// The agent's event queue: events leave in the order they came, an event put
// before a queued one lands there, the storage of a drained queue serves the
// next events without an allocation, and a queue never drained keeps no more
// taken events than queued ones.
#include "ua/agent_events_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "support/allocation_counter.hpp"

namespace tavrin::ua {
namespace {

// The queue's events as text: "R<account>" for Registering, "A<call>" for
// CallAnnounced, "?" otherwise.
std::string names(const AgentEventQueue& queue) {
  std::string out;
  for (const AgentEvent& event : queue) {
    if (const auto* registering = std::get_if<agent_events::Registering>(&event)) {
      out += "R" + std::to_string(registering->account);
    } else if (const auto* announced = std::get_if<agent_events::CallAnnounced>(&event)) {
      out += "A" + std::to_string(announced->call);
    } else {
      out += "?";
    }
  }
  return out;
}

uint32_t take_account(AgentEventQueue& queue) {
  const uint32_t account = std::get<agent_events::Registering>(queue.front()).account;
  queue.pop_front();
  return account;
}

TEST(AgentEventQueue, KeepsTheOrderThroughTakesInsertsAndCompaction) {
  AgentEventQueue queue;
  EXPECT_TRUE(queue.empty());
  for (uint32_t account = 1; account <= 5; ++account) queue.push_back(agent_events::Registering{account});
  EXPECT_EQ(take_account(queue), 1u);
  EXPECT_EQ(take_account(queue), 2u);
  // Three taken and two left: the taken part is dropped, the rest keeps its order.
  EXPECT_EQ(take_account(queue), 3u);
  EXPECT_EQ(names(queue), "R4R5");
  queue.push_back(agent_events::Registering{6});
  queue.insert(queue.begin() + 1, agent_events::CallAnnounced{9, 0});
  EXPECT_EQ(names(queue), "R4A9R5R6");
  ASSERT_EQ(queue.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<agent_events::CallAnnounced>(queue[1]));
  ASSERT_EQ(queue.view().size(), 4u);
  EXPECT_TRUE(std::holds_alternative<agent_events::Registering>(queue.view()[3]));
  EXPECT_EQ(take_account(queue), 4u);
  queue.pop_front();
  EXPECT_EQ(take_account(queue), 5u);
  EXPECT_EQ(take_account(queue), 6u);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(names(queue), "");
}

// 100 rounds of eight events queued and all taken, after one round that
// sizes the storage: no round allocates.
TEST(AgentEventQueue, ADrainedQueueFillsAgainWithoutAllocating) {
  AgentEventQueue queue;
  auto round = [&](uint32_t first) {
    for (uint32_t account = first; account < first + 8; ++account) queue.push_back(agent_events::Registering{account});
    uint32_t taken = 0;
    while (!queue.empty()) {
      EXPECT_EQ(take_account(queue), first + taken);
      ++taken;
    }
    return taken;
  };
  ASSERT_EQ(round(0), 8u);
  const size_t before = test::allocations_on_this_thread();
  uint32_t taken = 0;
  for (uint32_t pass = 1; pass <= 100; ++pass) taken += round(pass * 8);
  EXPECT_EQ(taken, 800u);
  EXPECT_EQ(test::allocations_on_this_thread() - before, 0u);
}

// An application that takes one event for each two queued, 1,000 times:
// the queue holds what is owed, in order, within storage twice its size.
TEST(AgentEventQueue, AQueueNeverDrainedStaysWithinTwiceWhatItHolds) {
  AgentEventQueue queue;
  uint32_t next = 0, expected = 0;
  for (int step = 0; step < 1000; ++step) {
    queue.push_back(agent_events::Registering{next++});
    queue.push_back(agent_events::Registering{next++});
    ASSERT_EQ(take_account(queue), expected++);
  }
  EXPECT_EQ(queue.size(), 1000u);
  EXPECT_EQ(std::get<agent_events::Registering>(queue.front()).account, 1000u);
  // The last event pushed is the queue's last.
  EXPECT_EQ(std::get<agent_events::Registering>(queue[queue.size() - 1]).account, 1999u);
  EXPECT_LE(queue.storage_used(), 2 * queue.size() + 1);
}

// An event made in its slot from its fields, between two pushed ones, holds
// those fields and keeps its place; an AgentEvent pushed whole still goes.
TEST(AgentEventQueue, AnEventMadeInItsSlotKeepsItsFieldsAndPlace) {
  AgentEventQueue queue;
  queue.push_back(agent_events::Registering{1});
  std::vector<ReasonValue> causes(1);
  causes[0].protocol = ReasonProtocol::Q850;
  causes[0].cause = 16;
  queue.emplace_back<agent_events::CallEnded>(7u, CallEndReason::RemoteHangup, sip::StatusCode{200}, std::nullopt,
                                              std::nullopt, std::move(causes));
  queue.push_back(AgentEvent{agent_events::Registering{2}});
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(take_account(queue), 1u);
  const auto* ended = std::get_if<agent_events::CallEnded>(&queue.front());
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->call, 7u);
  EXPECT_EQ(ended->reason, CallEndReason::RemoteHangup);
  ASSERT_TRUE(ended->status);
  EXPECT_EQ(ended->status->value, 200);
  EXPECT_FALSE(ended->response);
  EXPECT_FALSE(ended->request);
  ASSERT_EQ(ended->causes.size(), 1u);
  EXPECT_EQ(ended->causes[0].protocol, ReasonProtocol::Q850);
  EXPECT_EQ(ended->causes[0].cause, 16);
  queue.pop_front();
  EXPECT_EQ(take_account(queue), 2u);
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace tavrin::ua
