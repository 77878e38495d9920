// DeadlineIndex: per kind, a hashed map of current deadlines, and a sorted
// run and a min-heap of entries whose superseded ones are dropped lazily.
#include "ua/deadline_index.hpp"

#include <algorithm>
#include <utility>

namespace tavrin::ua {

namespace {

// Entries are rebuilt once there are more than twice the live ones and this
// many more, so that a rebuild's cost is spread over as many filings; the
// run's consumed front is cut off once it is this long and half the run.
constexpr size_t kDeadEntrySlack = 64;

}  // namespace

bool DeadlineIndex::live(const Kind& kind, const Entry& entry) {
  auto found = kind.slots.find(entry.handle);
  return found != kind.slots.end() && found->second.version == entry.version;
}

// std::push_heap and friends build a max-heap: ordering by "later" puts the earliest on top.
void DeadlineIndex::file(const Kind& kind, const Entry& entry) {
  if (kind.head == kind.run.size()) {
    kind.run.clear();
    kind.head = 0;
  }
  if (kind.run.empty() || !(entry.at < kind.run.back().at)) {
    kind.run.push_back(entry);
    return;
  }
  kind.heap.push_back(entry);
  std::push_heap(kind.heap.begin(), kind.heap.end(), later);
}

void DeadlineIndex::pop_heap(const Kind& kind) {
  std::pop_heap(kind.heap.begin(), kind.heap.end(), later);
  kind.heap.pop_back();
}

std::optional<util::Instant> DeadlineIndex::front(const Kind& kind) {
  if (kind.first_known) return kind.first;
  while (kind.head < kind.run.size() && !live(kind, kind.run[kind.head])) ++kind.head;
  if (kind.head >= kDeadEntrySlack && 2 * kind.head >= kind.run.size()) {
    kind.run.erase(kind.run.begin(), kind.run.begin() + static_cast<std::ptrdiff_t>(kind.head));
    kind.head = 0;
  }
  while (!kind.heap.empty() && !live(kind, kind.heap.front())) pop_heap(kind);
  std::optional<util::Instant> out;
  uint32_t handle = 0;
  if (kind.head < kind.run.size()) {
    out = kind.run[kind.head].at;
    handle = kind.run[kind.head].handle;
  }
  if (!kind.heap.empty() && (!out || kind.heap.front().at < *out)) {
    out = kind.heap.front().at;
    handle = kind.heap.front().handle;
  }
  kind.first = out;
  kind.first_handle = handle;
  kind.first_known = true;
  return out;
}

void DeadlineIndex::note_moved(const Kind& kind, uint32_t handle, std::optional<util::Instant> at) {
  if (!kind.first_known) return;
  if (kind.first && kind.first_handle == handle) {
    // The earliest deadline itself moved or went: the next one is found when
    // asked for.
    kind.first_known = false;
    return;
  }
  if (at && (!kind.first || *at < *kind.first)) {
    kind.first = at;
    kind.first_handle = handle;
  }
}

void DeadlineIndex::compact_if_sparse(Kind& kind) {
  if (kind.entries() <= 2 * kind.slots.size() + kDeadEntrySlack) return;
  kind.heap.clear();
  kind.run.clear();
  kind.head = 0;
  for (const auto& [handle, slot] : kind.slots) kind.run.push_back({slot.at, slot.version, handle});
  std::sort(kind.run.begin(), kind.run.end(), [](const Entry& a, const Entry& b) { return a.at < b.at; });
}

void DeadlineIndex::prefetch(DeadlineKind which, uint32_t handle) const {
  const Kind& kind = kinds_[static_cast<size_t>(which)];
  auto found = kind.slots.find(handle);
  if (found != kind.slots.end()) __builtin_prefetch(&found->second);
}

void DeadlineIndex::set(DeadlineKind which, uint32_t handle, std::optional<util::Instant> at) {
  Kind& kind = kinds_[static_cast<size_t>(which)];
  auto found = kind.slots.find(handle);
  if (!at) {
    if (found == kind.slots.end()) return;
    kind.slots.erase(found);
    --size_;
    note_moved(kind, handle, std::nullopt);
    compact_if_sparse(kind);
    return;
  }
  if (found != kind.slots.end() && found->second.at == *at) return;
  const uint64_t version = ++next_version_;
  if (found != kind.slots.end()) {
    found->second = {*at, version};
  } else {
    kind.slots.try_emplace(handle, Slot{*at, version});
    ++size_;
  }
  file(kind, {*at, version, handle});
  filed_kinds_ |= uint32_t{1} << static_cast<size_t>(which);
  if (kind.first_known && kind.first && kind.first_handle == handle) {
    // The earliest deadline itself moved, as a refresh of the soonest record
    // does: its entry is the handle's at a front under another version, dead
    // now, and leaves at once without a look-up.
    if (kind.head < kind.run.size() && kind.run[kind.head].handle == handle && kind.run[kind.head].version != version) {
      ++kind.head;
    } else if (!kind.heap.empty() && kind.heap.front().handle == handle && kind.heap.front().version != version) {
      pop_heap(kind);
    }
  }
  note_moved(kind, handle, at);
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
  // Nothing due at either front, as on most ticks: nothing to take or to
  // drop, so no list is built.
  if ((kind.head == kind.run.size() || now < kind.run[kind.head].at) &&
      (kind.heap.empty() || now < kind.heap.front().at)) {
    return {};
  }
  // The run's due stretch, its dead entries dropped for good: the live ones
  // close up, in order, against the stretch's end.
  size_t end = kind.head;
  while (end < kind.run.size() && !(now < kind.run[end].at)) ++end;
  size_t kept = end;
  for (size_t i = end; i-- > kind.head;) {
    if (live(kind, kind.run[i])) kind.run[--kept] = kind.run[i];
  }
  kind.head = kept;
  std::vector<Entry> taken(kind.run.begin() + static_cast<std::ptrdiff_t>(kept),
                           kind.run.begin() + static_cast<std::ptrdiff_t>(end));
  // The heap's due entries, dead ones for good; the live ones go back, as
  // they stay due until their handle's deadline moves.
  const size_t from_run = taken.size();
  while (!kind.heap.empty() && !(now < kind.heap.front().at)) {
    const Entry entry = kind.heap.front();
    pop_heap(kind);
    if (live(kind, entry)) taken.push_back(entry);
  }
  for (size_t i = from_run; i < taken.size(); ++i) {
    kind.heap.push_back(taken[i]);
    std::push_heap(kind.heap.begin(), kind.heap.end(), later);
  }
  std::sort(taken.begin(), taken.end(), [](const Entry& a, const Entry& b) {
    return a.at != b.at ? a.at < b.at : a.handle < b.handle;
  });
  std::vector<uint32_t> out;
  out.reserve(taken.size());
  for (const Entry& entry : taken) out.push_back(entry.handle);
  return out;
}

bool DeadlineIndex::any_due(DeadlineKind which, util::Instant now) const {
  const std::optional<util::Instant> first = front(kinds_[static_cast<size_t>(which)]);
  return first && !(now < *first);
}

std::optional<util::Instant> DeadlineIndex::earliest() const {
  std::optional<util::Instant> out;
  for (uint32_t left = filed_kinds_; left != 0; left &= left - 1) {
    const auto index = static_cast<size_t>(__builtin_ctz(left));
    const Kind& kind = kinds_[index];
    if (kind.entries() == 0) {
      filed_kinds_ &= ~(uint32_t{1} << index);
      continue;
    }
    const std::optional<util::Instant> first = front(kind);
    if (first && (!out || *first < *out)) out = first;
  }
  return out;
}

}  // namespace tavrin::ua
