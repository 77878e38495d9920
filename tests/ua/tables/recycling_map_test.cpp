// RecyclingMap against a plain std::unordered_map: 20,000 seeded operations
// (new entries through operator[], insert_or_assign and try_emplace, erases
// by key and by iterator, appends to the lists they hold) over 24 keys, with
// both maps compared after every step. A reused node must come back as a
// new entry (an empty list, not the list of the entry erased before it), and
// the nodes kept stay within the bound.
#include "ua/recycling_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

namespace tavrin::ua {
namespace {

using Lists = std::unordered_map<uint32_t, std::vector<uint32_t>>;

std::map<uint32_t, std::vector<uint32_t>> sorted(const Lists& map) { return {map.begin(), map.end()}; }

TEST(RecyclingMap, ReusedNodesHoldNothingOfTheirLastEntry) {
  RecyclingMap<Lists, 2> map;
  map[1] = {10, 11, 12};
  map[2] = {20};
  EXPECT_EQ(map.erase(1u), 1u);
  EXPECT_EQ(map.erase(2u), 1u);
  EXPECT_EQ(map.erase(2u), 0u) << "an absent key erases nothing";
  EXPECT_EQ(map.spares(), 2u);
  // Both new entries sit in the two kept nodes.
  EXPECT_TRUE(map[3].empty());
  EXPECT_EQ(map.insert_or_assign(4, std::vector<uint32_t>{40}).second, true);
  EXPECT_EQ(map.spares(), 0u);
  EXPECT_EQ(sorted(map), (std::map<uint32_t, std::vector<uint32_t>>{{3, {}}, {4, {40}}}));
  EXPECT_FALSE(map.try_emplace(4, std::vector<uint32_t>{41}).second) << "try_emplace keeps the held value";
  EXPECT_EQ(map.at(4), (std::vector<uint32_t>{40}));
}

TEST(RecyclingMap, MatchesAPlainMapOverSeededOperations) {
  constexpr int kSteps = 20'000;
  constexpr uint32_t kKeys = 24;
  RecyclingMap<Lists, 4> map;
  Lists model;
  std::mt19937 rng(20261220);
  std::array<int, 6> done{};
  size_t most_spares = 0;
  for (int step = 0; step < kSteps; ++step) {
    const uint32_t key = rng() % kKeys;
    const uint32_t value = rng() % 1000;
    const int op = static_cast<int>(rng() % 6);
    ++done[static_cast<size_t>(op)];
    switch (op) {
      case 0:
        map[key].push_back(value);
        model[key].push_back(value);
        break;
      case 1: {
        auto ours = map.insert_or_assign(key, std::vector<uint32_t>{value, value});
        auto theirs = model.insert_or_assign(key, std::vector<uint32_t>{value, value});
        ASSERT_EQ(ours.second, theirs.second) << "step " << step;
        break;
      }
      case 2: {
        auto ours = map.try_emplace(key, std::vector<uint32_t>{value});
        auto theirs = model.try_emplace(key, std::vector<uint32_t>{value});
        ASSERT_EQ(ours.second, theirs.second) << "step " << step;
        break;
      }
      case 3:
        ASSERT_EQ(map.erase(key), model.erase(key)) << "step " << step;
        break;
      case 4: {
        // Erases by iterator every entry whose list ends with an odd value,
        // walking on from the iterator erase hands back.
        for (auto it = map.begin(); it != map.end();) {
          it = !it->second.empty() && it->second.back() % 2 == 1 ? map.erase(it) : std::next(it);
        }
        std::erase_if(model, [](const auto& entry) { return !entry.second.empty() && entry.second.back() % 2 == 1; });
        break;
      }
      default:
        if (auto found = map.find(key); found != map.end()) found->second.push_back(value);
        if (auto found = model.find(key); found != model.end()) found->second.push_back(value);
        break;
    }
    ASSERT_EQ(sorted(map), sorted(model)) << "step " << step << " operation " << op;
    ASSERT_LE(map.spares(), 4u) << "step " << step;
    most_spares = std::max(most_spares, map.spares());
  }
  for (size_t op = 0; op < done.size(); ++op) EXPECT_GT(done[op], kSteps / 10) << "operation " << op;
  EXPECT_EQ(most_spares, 4u) << "the walk reached the bound of kept nodes";
}

}  // namespace
}  // namespace tavrin::ua
