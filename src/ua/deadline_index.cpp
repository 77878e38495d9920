// DeadlineIndex: per kind, a hashed map of current deadlines and a min-heap
// whose superseded entries are dropped lazily.
#include "ua/deadline_index.hpp"

#include <algorithm>
#include <utility>

namespace tavrin::ua {

namespace {

// The heap is rebuilt once it holds more than twice its live entries and
// this many more, so that a rebuild's cost is spread over as many pushes.
constexpr size_t kDeadEntrySlack = 64;

}  // namespace

bool DeadlineIndex::live(const Kind& kind, const Entry& entry) {
  auto found = kind.slots.find(entry.handle);
  return found != kind.slots.end() && found->second.version == entry.version;
}

// std::push_heap and friends build a max-heap: ordering by "later" puts the earliest on top.
void DeadlineIndex::push(const Kind& kind, const Entry& entry) {
  kind.heap.push_back(entry);
  std::push_heap(kind.heap.begin(), kind.heap.end(), later);
}

void DeadlineIndex::pop(const Kind& kind) {
  std::pop_heap(kind.heap.begin(), kind.heap.end(), later);
  kind.heap.pop_back();
}

void DeadlineIndex::settle(const Kind& kind) {
  while (!kind.heap.empty() && !live(kind, kind.heap.front())) pop(kind);
}

void DeadlineIndex::compact_if_sparse(Kind& kind) {
  if (kind.heap.size() <= 2 * kind.slots.size() + kDeadEntrySlack) return;
  kind.heap.clear();
  for (const auto& [handle, slot] : kind.slots) kind.heap.push_back({slot.at, slot.version, handle});
  std::make_heap(kind.heap.begin(), kind.heap.end(), later);
}

void DeadlineIndex::set(DeadlineKind which, uint32_t handle, std::optional<util::Instant> at) {
  Kind& kind = kinds_[static_cast<size_t>(which)];
  auto found = kind.slots.find(handle);
  if (!at) {
    if (found == kind.slots.end()) return;
    kind.slots.erase(found);
    --size_;
    compact_if_sparse(kind);
    return;
  }
  if (found != kind.slots.end() && found->second.at == *at) return;
  const uint64_t version = ++next_version_;
  if (found != kind.slots.end()) {
    found->second = {*at, version};
  } else {
    kind.slots.emplace(handle, Slot{*at, version});
    ++size_;
  }
  push(kind, {*at, version, handle});
  compact_if_sparse(kind);
}

std::optional<util::Instant> DeadlineIndex::get(DeadlineKind which, uint32_t handle) const {
  const Kind& kind = kinds_[static_cast<size_t>(which)];
  auto found = kind.slots.find(handle);
  if (found == kind.slots.end()) return std::nullopt;
  return found->second.at;
}

std::vector<uint32_t> DeadlineIndex::due(DeadlineKind which, util::Instant now) const {
  const Kind& kind = kinds_[static_cast<size_t>(which)];
  // Take every entry that is due off the heap, dead ones for good; the live
  // ones go back, as they stay due until their handle's deadline moves.
  std::vector<Entry> taken;
  while (!kind.heap.empty() && !(now < kind.heap.front().at)) {
    const Entry entry = kind.heap.front();
    pop(kind);
    if (live(kind, entry)) taken.push_back(entry);
  }
  for (const Entry& entry : taken) push(kind, entry);
  std::sort(taken.begin(), taken.end(), [](const Entry& a, const Entry& b) {
    return a.at != b.at ? a.at < b.at : a.handle < b.handle;
  });
  std::vector<uint32_t> out;
  out.reserve(taken.size());
  for (const Entry& entry : taken) out.push_back(entry.handle);
  return out;
}

bool DeadlineIndex::any_due(DeadlineKind which, util::Instant now) const {
  const Kind& kind = kinds_[static_cast<size_t>(which)];
  settle(kind);
  return !kind.heap.empty() && !(now < kind.heap.front().at);
}

std::optional<util::Instant> DeadlineIndex::earliest() const {
  std::optional<util::Instant> out;
  for (const Kind& kind : kinds_) {
    settle(kind);
    if (!kind.heap.empty() && (!out || kind.heap.front().at < *out)) out = kind.heap.front().at;
  }
  return out;
}

}  // namespace tavrin::ua
