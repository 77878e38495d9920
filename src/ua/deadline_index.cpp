// DeadlineIndex.
#include "ua/deadline_index.hpp"

namespace tavrin::ua {

void DeadlineIndex::set(DeadlineKind kind, uint32_t handle, std::optional<util::Instant> at) {
  auto& ordered = by_kind_[static_cast<size_t>(kind)];
  auto found = at_.find(key(kind, handle));
  if (found != at_.end()) {
    if (at && *at == found->second) return;
    ordered.erase({found->second, handle});
    if (!at) {
      at_.erase(found);
      return;
    }
    found->second = *at;
  } else {
    if (!at) return;
    at_.emplace(key(kind, handle), *at);
  }
  ordered.emplace(*at, handle);
}

std::optional<util::Instant> DeadlineIndex::get(DeadlineKind kind, uint32_t handle) const {
  auto found = at_.find(key(kind, handle));
  if (found == at_.end()) return std::nullopt;
  return found->second;
}

std::vector<uint32_t> DeadlineIndex::due(DeadlineKind kind, util::Instant now) const {
  std::vector<uint32_t> out;
  for (const auto& [at, handle] : by_kind_[static_cast<size_t>(kind)]) {
    if (at > now) break;
    out.push_back(handle);
  }
  return out;
}

bool DeadlineIndex::any_due(DeadlineKind kind, util::Instant now) const {
  const auto& ordered = by_kind_[static_cast<size_t>(kind)];
  return !ordered.empty() && ordered.begin()->first <= now;
}

std::optional<util::Instant> DeadlineIndex::earliest() const {
  std::optional<util::Instant> out;
  for (const auto& ordered : by_kind_) {
    if (!ordered.empty() && (!out || ordered.begin()->first < *out)) out = ordered.begin()->first;
  }
  return out;
}

}  // namespace tavrin::ua
