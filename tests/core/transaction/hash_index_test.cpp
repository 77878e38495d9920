// The flat hash index of transactions, against a std::multimap over a seeded
// run of filings, take-overs and erasures: several entries under one hash,
// runs of probes that wrap past the array's end, growth, and erasures from
// the middle of a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "core/transaction/hash_index.hpp"

namespace tavrin::transaction {
namespace {

std::vector<uint32_t> found_under(const HashIndex& index, size_t hash) {
  std::vector<uint32_t> found;
  index.find_if(hash, [&](const HashIndex::Entry& entry) {
    found.push_back(entry.id.index);
    return false;
  });
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<uint32_t> model_under(const std::multimap<size_t, uint32_t>& model, size_t hash) {
  std::vector<uint32_t> found;
  auto [first, last] = model.equal_range(hash);
  for (; first != last; ++first) found.push_back(first->second);
  std::sort(found.begin(), found.end());
  return found;
}

// 4,000 steps over 24 hashes (some of them equal in their low bits) and at
// most 60 entries held, checked after every step on every hash.
TEST(HashIndex, MatchesAMultimapOverAMixedRun) {
  std::vector<size_t> hashes;
  for (size_t i = 0; i < 16; ++i) hashes.push_back(i * 0x1000);  // low bits all zero
  for (size_t i = 0; i < 8; ++i) hashes.push_back(0x9E3779B97F4A7C15ULL * (i + 1));
  HashIndex index;
  std::multimap<size_t, uint32_t> model;
  uint64_t state = 0x2545F4914F6CDD1DULL;
  auto next = [&state](size_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>((state >> 33) % bound);
  };
  uint32_t next_id = 0;
  size_t inserts = 0, takeovers = 0, erasures = 0, misses = 0;
  for (int step = 0; step < 4000; ++step) {
    const size_t hash = hashes[next(hashes.size())];
    const size_t action = model.size() < 8 ? 0 : model.size() >= 60 ? 2 : next(3);
    if (action == 0) {
      const TransactionId id{TransactionKind::NonInviteServer, next_id++, 1};
      index.insert(hash, id);
      model.emplace(hash, id.index);
      ++inserts;
    } else if (action == 1) {
      // Take over the first entry under the hash, as a newer transaction
      // with an equal key does.
      HashIndex::Entry* entry = index.find_if(hash, [](const HashIndex::Entry&) { return true; });
      auto modelled = model.find(hash);
      ASSERT_EQ(entry == nullptr, modelled == model.end()) << "step " << step;
      if (entry == nullptr) {
        ++misses;
        continue;
      }
      auto named = std::find_if(model.begin(), model.end(),
                                [&](const auto& pair) { return pair.first == hash && pair.second == entry->id.index; });
      ASSERT_NE(named, model.end()) << "step " << step;
      entry->id.index = next_id;
      named->second = next_id++;
      ++takeovers;
    } else {
      const std::vector<uint32_t> under = model_under(model, hash);
      // Now and then an id that is not filed there: nothing changes.
      const bool miss = under.empty() || next(8) == 0;
      const uint32_t target = miss ? next_id + 1000 : under[next(under.size())];
      index.erase(hash, TransactionId{TransactionKind::NonInviteServer, target, 1});
      if (miss) {
        ++misses;
      } else {
        auto named = std::find_if(model.begin(), model.end(),
                                  [&](const auto& pair) { return pair.first == hash && pair.second == target; });
        model.erase(named);
        ++erasures;
      }
    }
    ASSERT_EQ(index.size(), model.size()) << "step " << step;
    for (size_t h : hashes) ASSERT_EQ(found_under(index, h), model_under(model, h)) << "step " << step;
  }
  EXPECT_EQ(inserts + takeovers + erasures + misses, 4000u);
  EXPECT_GT(inserts, 1000u);
  EXPECT_GT(takeovers, 700u);
  EXPECT_GT(erasures, 1000u);
  EXPECT_GT(misses, 100u);
  // An erasure under a generation that is not the filed one misses too.
  const size_t hash = hashes[0];
  index.insert(hash, TransactionId{TransactionKind::InviteServer, 7, 2});
  index.erase(hash, TransactionId{TransactionKind::InviteServer, 7, 3});
  EXPECT_EQ(index.find_if(hash, [](const HashIndex::Entry& e) { return e.id.index == 7 && e.id.generation == 2; }) !=
                nullptr,
            true);
}

}  // namespace
}  // namespace tavrin::transaction
