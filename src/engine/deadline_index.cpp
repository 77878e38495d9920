// The deadline index: re-keying in place, the first entry, the due prefix.
#include "engine/deadline_index.hpp"

#include <algorithm>

namespace tavrin::engine {

// Both containers hold the same calls with the same instants, so each path here changes both or
// neither.
void DeadlineIndex::set(uint32_t call, std::optional<util::Instant> deadline) {
  auto found = indexed_.find(call);
  if (found == indexed_.end()) {
    if (!deadline) return;
    by_instant_.emplace(*deadline, call);
    indexed_.emplace(call, *deadline);
    return;
  }
  if (deadline && *deadline == found->second) return;
  // The instant kept in indexed_ is what finds the old entry. Once extracted, the node's key may
  // be changed, which is not possible inside the set.
  auto entry = by_instant_.extract({found->second, call});
  if (!deadline) {
    indexed_.erase(found);
    return;
  }
  entry.value().first = *deadline;
  by_instant_.insert(std::move(entry));
  found->second = *deadline;
}

std::optional<util::Instant> DeadlineIndex::earliest() const {
  if (by_instant_.empty()) return std::nullopt;
  return by_instant_.begin()->first;
}

void DeadlineIndex::due(util::Instant now, std::vector<uint32_t>& out) const {
  out.clear();
  for (auto entry = by_instant_.begin(); entry != by_instant_.end() && entry->first <= now; ++entry) {
    out.push_back(entry->second);
  }
  // The prefix comes out ordered by instant, so it has to be sorted again by id.
  std::sort(out.begin(), out.end());
}

std::optional<util::Instant> DeadlineIndex::deadline(uint32_t call) const {
  auto found = indexed_.find(call);
  if (found == indexed_.end()) return std::nullopt;
  return found->second;
}

}  // namespace tavrin::engine
