// The deadline index: a min-heap of (deadline, transaction, version) with
// per-slot versions that make superseded entries dead.
#include "core/transaction/deadline_index.hpp"

#include <algorithm>

namespace tavrin::transaction {

namespace {

// Keeps deadlines in a heap where an entry counts only while its version matches its slot's, so
// re-arming needs no search for the old one. Touched slots queue up until refresh() hands each to
// set(), which retires the old entry and pushes the new. earliest() and take_due() read the heap
// as the last refresh left it and drop dead entries as they surface.
bool slab_order(const TransactionId& a, const TransactionId& b) {
  if (a.kind != b.kind) return static_cast<uint32_t>(a.kind) < static_cast<uint32_t>(b.kind);
  return a.index < b.index;
}

}  // namespace

// std::push_heap and friends build a max-heap: ordering by "later" puts the earliest on top.
bool DeadlineIndex::later(const Entry& a, const Entry& b) { return b.deadline < a.deadline; }

// Grows the slot array on demand, which can move its slots: a reference from an earlier call holds
// only until a higher index is asked for.
DeadlineIndex::SlotState& DeadlineIndex::state(TransactionKind kind, uint32_t index) {
  auto& slots = slots_[static_cast<size_t>(kind) & 3];
  if (index >= slots.size()) slots.resize(size_t{index} + 1);
  return slots[index];
}

void DeadlineIndex::touch(TransactionKind kind, uint32_t index) {
  SlotState& slot = state(kind, index);
  if (slot.touched) return;
  slot.touched = true;
  touched_.push_back({kind, index});
}

void DeadlineIndex::set(TransactionKind kind, uint32_t index, const std::optional<Armed>& armed) {
  SlotState& slot = state(kind, index);
  slot.touched = false;
  // Same occupant, same deadline: the present entry stays good. A slot emptied by take_due() is
  // not indexed, so even an unchanged deadline is pushed again.
  if (slot.indexed && armed && armed->generation == slot.generation && armed->deadline == slot.deadline) return;
  if (slot.indexed) {
    slot.indexed = false;
    --indexed_;
  }
  if (!armed) return;
  // Without a new version, an older entry of this slot would turn valid again once indexed is set.
  ++slot.version;
  slot.deadline = armed->deadline;
  slot.generation = armed->generation;
  slot.indexed = true;
  ++indexed_;
  heap_.push_back({armed->deadline, TransactionId{kind, index, armed->generation}, slot.version});
  std::push_heap(heap_.begin(), heap_.end(), later);
  // With 65 entries, 32 live ones trigger a rebuild (65 > 64) and 33 do not (65 < 66).
  if (heap_.size() > 64 && heap_.size() > 2 * indexed_) compact();
}

bool DeadlineIndex::valid(const Entry& entry) const {
  const auto& slots = slots_[static_cast<size_t>(entry.id.kind) & 3];
  if (entry.id.index >= slots.size()) return false;
  const SlotState& slot = slots[entry.id.index];
  return slot.indexed && slot.version == entry.version;
}

void DeadlineIndex::pop() {
  std::pop_heap(heap_.begin(), heap_.end(), later);
  heap_.pop_back();
}

void DeadlineIndex::compact() {
  std::erase_if(heap_, [this](const Entry& entry) { return !valid(entry); });
  std::make_heap(heap_.begin(), heap_.end(), later);
}

std::optional<util::Instant> DeadlineIndex::earliest() {
  while (!heap_.empty() && !valid(heap_.front())) pop();
  if (heap_.empty()) return std::nullopt;
  return heap_.front().deadline;
}

void DeadlineIndex::take_due(util::Instant now, std::vector<TransactionId>& due) {
  due.clear();
  while (!heap_.empty() && heap_.front().deadline <= now) {
    const Entry entry = heap_.front();
    pop();
    if (!valid(entry)) continue;
    SlotState& slot = state(entry.id.kind, entry.id.index);
    slot.indexed = false;
    --indexed_;
    touch(entry.id.kind, entry.id.index);
    due.push_back(entry.id);
  }
  // Entries came out by deadline, so slab order has to be made here.
  std::sort(due.begin(), due.end(), slab_order);
}

}  // namespace tavrin::transaction
