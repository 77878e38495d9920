// The timer queue against an ordered map of (deadline, insertion number):
// 20,000 seeded random steps of scheduling on few distinct deadlines (so many
// entries tie), cancelling live, fired and reused-slot keys, and popping what
// is due; and a stale key whose slot was taken again.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "core/endpoint/timer_queue.hpp"
#include "support/time_and_address.hpp"

namespace tavrin::endpoint {
namespace {

using ::tavrin::test::at_ms;

TEST(TimerQueue, MatchesAnOrderedMapOverRandomSteps) {
  TimerQueue queue;
  // The reference: keyed by deadline, then by the order of scheduling.
  std::map<std::pair<util::Instant, uint64_t>, std::pair<TimerKey, TimerEntry>> model;
  std::vector<TimerKey> issued;
  std::mt19937 random(4711);
  uint64_t scheduled = 0, cancelled = 0, stale_cancels = 0, popped = 0, tied_pops = 0, refusals = 0;
  uint64_t order = 0;
  uint64_t now_ms = 0;
  std::optional<util::Instant> last_fired;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t choice = random() % 10;
    if (choice < 5) {
      const util::Instant deadline = at_ms(now_ms + 10 * (random() % 8));
      const auto kind = static_cast<TimerKind>(random() % 4);
      const uint32_t a = random(), b = random();
      TimerKey key = queue.schedule(deadline, kind, a, b);
      EXPECT_EQ(key.deadline, deadline);
      model.emplace(std::pair{deadline, order++}, std::pair{key, TimerEntry{kind, a, b}});
      issued.push_back(key);
      ++scheduled;
    } else if (choice < 7 && !issued.empty()) {
      // Half of the cancels name a live entry, half any key ever issued.
      TimerKey key = issued[random() % issued.size()];
      if (random() % 2 == 0 && !model.empty()) key = std::next(model.begin(), random() % model.size())->second.first;
      auto found = std::find_if(model.begin(), model.end(), [&](const auto& held) { return held.second.first == key; });
      EXPECT_EQ(queue.contains(key), found != model.end());
      queue.cancel(key);
      if (found != model.end()) {
        model.erase(found);
        ++cancelled;
      } else {
        ++stale_cancels;
      }
    } else {
      now_ms += random() % 25;
      while (true) {
        auto due = queue.pop_due(at_ms(now_ms));
        const bool model_due = !model.empty() && model.begin()->first.first <= at_ms(now_ms);
        ASSERT_EQ(due.has_value(), model_due) << "step " << step;
        if (!due) {
          ++refusals;
          break;
        }
        EXPECT_EQ(due->first, model.begin()->second.first) << "step " << step;
        EXPECT_EQ(due->second, model.begin()->second.second) << "step " << step;
        if (last_fired == due->first.deadline) ++tied_pops;
        last_fired = due->first.deadline;
        model.erase(model.begin());
        ++popped;
      }
    }
    ASSERT_EQ(queue.size(), model.size()) << "step " << step;
    if (model.empty()) {
      EXPECT_FALSE(queue.next_deadline());
    } else {
      EXPECT_EQ(queue.next_deadline(), model.begin()->first.first);
    }
  }
  EXPECT_EQ(scheduled, cancelled + popped + model.size());
  EXPECT_GT(scheduled, 9000u);
  EXPECT_GT(cancelled, 1000u);
  EXPECT_GT(stale_cancels, 1000u);
  EXPECT_GT(popped, 5000u);
  EXPECT_GT(tied_pops, 1000u);
  EXPECT_GT(refusals, 2000u);
}

TEST(TimerQueue, StaleKeyLeavesTheEntryThatReusedItsSlot) {
  TimerQueue queue;
  const TimerKey first = queue.schedule(at_ms(100), TimerKind::KeepAlive, 1, 0);
  queue.cancel(first);
  // Same deadline, same slot: only the insertion number tells them apart.
  const TimerKey second = queue.schedule(at_ms(100), TimerKind::PongWait, 2, 0);
  EXPECT_EQ(second.slot, first.slot);
  EXPECT_FALSE(queue.contains(first));
  queue.cancel(first);
  queue.cancel(TimerKey{});
  EXPECT_TRUE(queue.contains(second));
  ASSERT_EQ(queue.size(), 1u);
  auto due = queue.pop_due(at_ms(100));
  ASSERT_TRUE(due);
  EXPECT_EQ(due->first, second);
  EXPECT_EQ(due->second, (TimerEntry{TimerKind::PongWait, 2, 0}));
  EXPECT_FALSE(queue.contains(second));
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace tavrin::endpoint
