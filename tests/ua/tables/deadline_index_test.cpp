// The agent's deadline index: due handles earliest first (equal instants by
// handle) and unchanged by asking and prefetching, the earliest deadline of
// all kinds, deadlines moved earlier, later, to the same instant and cleared;
// a seeded run of 20,000 moves over three kinds and 300 handles checked
// against an ordered set after each step; a seeded run of 20,000 steps that
// mostly moves or clears the soonest handle of a kind, as refreshes in turn
// do, checked the same way; the bound on entries while 1,000 deadlines are
// pushed on 100 times each and then cleared; and kinds emptied and given
// deadlines again.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "ua/deadline_index.hpp"

namespace tavrin::ua {
namespace {

util::Instant at_ms(uint64_t ms) { return util::Instant::from_offset(util::Duration::from_millis(ms)); }

TEST(DeadlineIndex, DueHandlesComeEarliestFirstAndMovedDeadlinesFollow) {
  DeadlineIndex index;
  EXPECT_EQ(index.earliest(), std::nullopt);
  EXPECT_FALSE(index.any_due(DeadlineKind::SubscriptionAction, at_ms(100000)));

  index.set(DeadlineKind::SubscriptionAction, 7, at_ms(3000));
  index.set(DeadlineKind::SubscriptionAction, 4, at_ms(2000));
  index.set(DeadlineKind::SubscriptionAction, 9, at_ms(2000));
  index.set(DeadlineKind::SubscriptionAction, 2, at_ms(5000));
  index.set(DeadlineKind::SubscriptionExpiry, 7, at_ms(1500));
  EXPECT_EQ(index.size(), 5u);
  EXPECT_EQ(index.earliest(), at_ms(1500));
  EXPECT_EQ(index.due(DeadlineKind::SubscriptionAction, at_ms(1999)), std::vector<uint32_t>{});
  // A deadline equal to now is due; equal instants come by handle.
  EXPECT_EQ(index.due(DeadlineKind::SubscriptionAction, at_ms(3000)), (std::vector<uint32_t>{4, 9, 7}));
  // Asking and prefetching (a set handle, one never set) change nothing:
  // they stay due until moved.
  index.prefetch(DeadlineKind::SubscriptionAction, 4);
  index.prefetch(DeadlineKind::SubscriptionAction, 5);
  EXPECT_EQ(index.due(DeadlineKind::SubscriptionAction, at_ms(3000)), (std::vector<uint32_t>{4, 9, 7}));
  EXPECT_EQ(index.size(), 5u);
  EXPECT_EQ(index.get(DeadlineKind::SubscriptionAction, 5), std::nullopt);
  EXPECT_TRUE(index.any_due(DeadlineKind::SubscriptionAction, at_ms(2000)));
  EXPECT_FALSE(index.any_due(DeadlineKind::SubscriptionAction, at_ms(1999)));

  index.set(DeadlineKind::SubscriptionAction, 4, at_ms(6000));   // later
  index.set(DeadlineKind::SubscriptionAction, 2, at_ms(1000));   // earlier
  index.set(DeadlineKind::SubscriptionAction, 9, at_ms(2000));   // unchanged
  index.clear(DeadlineKind::SubscriptionExpiry, 7);
  index.clear(DeadlineKind::SubscriptionExpiry, 7);  // already clear
  index.set(DeadlineKind::SubscriptionWait, 1, std::nullopt);  // never set
  EXPECT_EQ(index.size(), 4u);
  EXPECT_EQ(index.get(DeadlineKind::SubscriptionAction, 4), at_ms(6000));
  EXPECT_EQ(index.get(DeadlineKind::SubscriptionAction, 2), at_ms(1000));
  EXPECT_EQ(index.get(DeadlineKind::SubscriptionExpiry, 7), std::nullopt);
  EXPECT_EQ(index.earliest(), at_ms(1000));
  EXPECT_EQ(index.due(DeadlineKind::SubscriptionAction, at_ms(5999)), (std::vector<uint32_t>{2, 9, 7}));
  EXPECT_EQ(index.due(DeadlineKind::SubscriptionExpiry, at_ms(100000)), std::vector<uint32_t>{});

  // The same handle in another kind is another deadline.
  index.set(DeadlineKind::Registration, 2, at_ms(500));
  EXPECT_EQ(index.earliest(), at_ms(500));
  index.clear(DeadlineKind::SubscriptionAction, 2);
  index.clear(DeadlineKind::Registration, 2);
  EXPECT_EQ(index.earliest(), at_ms(2000));
  EXPECT_EQ(index.due(DeadlineKind::SubscriptionAction, at_ms(100000)), (std::vector<uint32_t>{9, 7, 4}));
}

// The reference: per kind an ordered set of (instant, handle) and a map of
// each handle's instant, as the index orders them.
struct Model {
  std::map<std::pair<DeadlineKind, uint32_t>, util::Instant> at;
  std::map<DeadlineKind, std::set<std::pair<util::Instant, uint32_t>>> ordered;

  void set(DeadlineKind kind, uint32_t handle, std::optional<util::Instant> when) {
    auto found = at.find({kind, handle});
    if (found != at.end()) {
      ordered[kind].erase({found->second, handle});
      at.erase(found);
    }
    if (!when) return;
    at.emplace(std::pair{kind, handle}, *when);
    ordered[kind].emplace(*when, handle);
  }
  std::vector<uint32_t> due(DeadlineKind kind, util::Instant now) {
    std::vector<uint32_t> out;
    for (const auto& [when, handle] : ordered[kind]) {
      if (when > now) break;
      out.push_back(handle);
    }
    return out;
  }
  std::optional<util::Instant> earliest() {
    std::optional<util::Instant> out;
    for (const auto& [kind, set] : ordered) {
      if (!set.empty() && (!out || set.begin()->first < *out)) out = set.begin()->first;
    }
    return out;
  }
};

TEST(DeadlineIndex, MatchesAnOrderedSetOverSeededMoves) {
  constexpr DeadlineKind kKinds[] = {DeadlineKind::SubscriptionExpiry, DeadlineKind::SubscriptionAction,
                                     DeadlineKind::RingExpiry};
  std::mt19937 random(83);
  DeadlineIndex index;
  Model model;
  uint64_t now_ms = 1000;
  size_t cleared = 0, unchanged = 0, later = 0, earlier = 0, due_checked = 0, due_nonempty = 0;
  for (int step = 0; step < 20000; ++step) {
    const DeadlineKind kind = kKinds[random() % 3];
    const uint32_t handle = random() % 300;
    const std::optional<util::Instant> old = index.get(kind, handle);
    const uint32_t choice = random() % 10;
    std::optional<util::Instant> when;
    if (choice == 0) {
      ++cleared;
    } else if (choice == 1 && old) {
      when = old;
      ++unchanged;
    } else {
      // Instants on a coarse grid, so that equal instants are common.
      when = at_ms(now_ms + 100 * (random() % 200));
      if (old) ++(*when > *old ? later : earlier);
    }
    index.set(kind, handle, when);
    model.set(kind, handle, when);
    ASSERT_EQ(index.get(kind, handle), when) << "step " << step;
    ASSERT_EQ(index.earliest(), model.earliest()) << "step " << step;
    ASSERT_EQ(index.size(), model.at.size()) << "step " << step;
    if (step % 7 == 0) {
      const DeadlineKind asked = kKinds[random() % 3];
      const util::Instant now = at_ms(now_ms + 100 * (random() % 100));
      const std::vector<uint32_t> due = index.due(asked, now);
      ASSERT_EQ(due, model.due(asked, now)) << "step " << step;
      ASSERT_EQ(index.any_due(asked, now), !due.empty()) << "step " << step;
      ++due_checked;
      if (!due.empty()) ++due_nonempty;
    }
    now_ms += 10;
  }
  // Every kind of move happened often enough to count.
  EXPECT_GT(cleared, 1500u);
  EXPECT_GT(unchanged, 1000u);
  EXPECT_GT(later, 3000u);
  EXPECT_GT(earlier, 3000u);
  EXPECT_EQ(due_checked, 2858u);
  EXPECT_GT(due_nonempty, 1000u);
}

// The soonest handle of a kind moved again and again: pushed later (its
// entry at the sorted run's front), brought earlier than the run's last (its
// entry in the heap, at the heap's front once it is the soonest), kept, or
// cleared, with other handles moved between and due deadlines taken; 20,000
// steps over two kinds and 200 handles, the earliest of all and each kind's
// due handles checked against the ordered set after each step.
TEST(DeadlineIndex, TheSoonestHandleMovedInTurnMatchesAnOrderedSet) {
  constexpr DeadlineKind kKinds[] = {DeadlineKind::SubscriptionExpiry, DeadlineKind::SubscriptionAction};
  std::mt19937 random(131);
  DeadlineIndex index;
  Model model;
  uint64_t now_ms = 1000;
  size_t soonest_later = 0, soonest_earlier = 0, soonest_kept = 0, soonest_cleared = 0, others = 0, due_nonempty = 0;
  for (int step = 0; step < 20000; ++step) {
    const DeadlineKind kind = kKinds[random() % 2];
    const auto& ordered = model.ordered[kind];
    const bool soonest = !ordered.empty() && random() % 4 != 0;
    const uint32_t handle = soonest ? ordered.begin()->second : static_cast<uint32_t>(random() % 200);
    const std::optional<util::Instant> old = index.get(kind, handle);
    std::optional<util::Instant> when;
    const uint32_t choice = random() % 10;
    if (choice == 0) {
      if (soonest) ++soonest_cleared;
    } else if (choice == 1 && old) {
      when = old;
      if (soonest) ++soonest_kept;
    } else {
      // Mostly later than every deadline held; sometimes among them.
      const uint64_t spread = choice < 4 ? 50 : 4000;
      when = at_ms(now_ms + 100 * (random() % spread));
      if (soonest) ++(*when > *old ? soonest_later : soonest_earlier);
    }
    if (!soonest) ++others;
    index.set(kind, handle, when);
    model.set(kind, handle, when);
    ASSERT_EQ(index.get(kind, handle), when) << "step " << step;
    ASSERT_EQ(index.earliest(), model.earliest()) << "step " << step;
    ASSERT_EQ(index.size(), model.at.size()) << "step " << step;
    if (step % 5 == 0) {
      const DeadlineKind asked = kKinds[random() % 2];
      const util::Instant now = at_ms(now_ms + 100 * (random() % 400));
      const std::vector<uint32_t> due = index.due(asked, now);
      ASSERT_EQ(due, model.due(asked, now)) << "step " << step;
      ASSERT_EQ(index.any_due(asked, now), !due.empty()) << "step " << step;
      if (!due.empty()) ++due_nonempty;
    }
    now_ms += 10;
  }
  EXPECT_GT(soonest_later, 5000u);
  EXPECT_GT(soonest_earlier, 500u);
  EXPECT_GT(soonest_kept, 1000u);
  EXPECT_GT(soonest_cleared, 1000u);
  EXPECT_GT(others, 4000u);
  EXPECT_GT(due_nonempty, 100u);
}

TEST(DeadlineIndex, EntriesStayWithinTwiceTheLiveDeadlines) {
  DeadlineIndex index;
  constexpr uint32_t kHandles = 1000;
  size_t largest = 0;
  for (uint64_t round = 1; round <= 100; ++round) {
    for (uint32_t handle = 0; handle < kHandles; ++handle) {
      index.set(DeadlineKind::SubscriptionExpiry, handle, at_ms(round * 600000 + handle));
      largest = std::max(largest, index.entries(DeadlineKind::SubscriptionExpiry));
    }
  }
  EXPECT_LE(largest, 2 * kHandles + 64 + 1);
  EXPECT_GE(largest, kHandles * 2);
  EXPECT_EQ(index.earliest(), at_ms(100 * 600000));
  for (uint32_t handle = 0; handle < kHandles; ++handle) index.clear(DeadlineKind::SubscriptionExpiry, handle);
  EXPECT_LE(index.entries(DeadlineKind::SubscriptionExpiry), 64u);
  EXPECT_EQ(index.earliest(), std::nullopt);
  EXPECT_EQ(index.size(), 0u);
}

// A kind whose deadlines all went, asked until it holds no entry at all, and
// then given a deadline again counts for the earliest as before; the first
// kind, one between and the last, each beside another kind's later deadline.
TEST(DeadlineIndex, AKindEmptiedAndFilledAgainCountsForTheEarliest) {
  const DeadlineKind kinds[] = {DeadlineKind::Registration, DeadlineKind::SubscriptionWait, DeadlineKind::RingExpiry};
  for (const DeadlineKind kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    DeadlineIndex index;
    index.set(DeadlineKind::SessionTimer, 1, at_ms(9000));
    index.set(kind, 7, at_ms(1000));
    index.set(kind, 8, at_ms(2000));
    EXPECT_EQ(index.earliest(), at_ms(1000));
    index.clear(kind, 7);
    index.clear(kind, 8);
    EXPECT_EQ(index.earliest(), at_ms(9000));
    EXPECT_EQ(index.entries(kind), 0u);
    EXPECT_EQ(index.earliest(), at_ms(9000));
    index.set(kind, 7, at_ms(3000));
    EXPECT_EQ(index.earliest(), at_ms(3000));
    EXPECT_EQ(index.due(kind, at_ms(3000)), std::vector<uint32_t>{7});
    index.clear(kind, 7);
    index.clear(DeadlineKind::SessionTimer, 1);
    EXPECT_EQ(index.earliest(), std::nullopt);
    index.set(DeadlineKind::SessionTimer, 1, at_ms(4000));
    EXPECT_EQ(index.earliest(), at_ms(4000));
  }
}

}  // namespace
}  // namespace tavrin::ua
