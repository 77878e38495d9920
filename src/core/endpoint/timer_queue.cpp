// The endpoint's timer queue.
#include "core/endpoint/timer_queue.hpp"

namespace tavrin::endpoint {

TimerKey TimerQueue::schedule(util::Instant deadline, TimerKind kind, uint32_t a, uint32_t b) {
  uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  const TimerKey key{deadline, sequence_, slot};
  ++sequence_;
  Slot& stored = slots_[slot];
  stored.deadline = deadline;
  stored.sequence = key.sequence;
  stored.entry = TimerEntry{kind, a, b};
  const auto position = static_cast<uint32_t>(heap_.size());
  heap_.push_back(slot);
  stored.position = position;
  sift_up(position);
  return key;
}

void TimerQueue::cancel(const TimerKey& key) {
  if (held(key)) remove_at(slots_[key.slot].position);
}

std::optional<util::Instant> TimerQueue::next_deadline() const {
  if (heap_.empty()) return std::nullopt;
  return slots_[heap_.front()].deadline;
}

std::optional<std::pair<TimerKey, TimerEntry>> TimerQueue::pop_due(util::Instant now) {
  if (heap_.empty()) return std::nullopt;
  const uint32_t first = heap_.front();
  const Slot& slot = slots_[first];
  if (slot.deadline > now) return std::nullopt;
  std::pair<TimerKey, TimerEntry> due{TimerKey{slot.deadline, slot.sequence, first}, slot.entry};
  remove_at(0);
  return due;
}

void TimerQueue::sift_up(uint32_t position) {
  const uint32_t moving = heap_[position];
  while (position > 0) {
    const uint32_t parent = (position - 1) / 2;
    if (!before(moving, heap_[parent])) break;
    place(position, heap_[parent]);
    position = parent;
  }
  place(position, moving);
}

void TimerQueue::sift_down(uint32_t position) {
  const auto count = static_cast<uint32_t>(heap_.size());
  const uint32_t moving = heap_[position];
  for (;;) {
    uint32_t child = 2 * position + 1;
    if (child >= count) break;
    if (child + 1 < count && before(heap_[child + 1], heap_[child])) ++child;
    if (!before(heap_[child], moving)) break;
    place(position, heap_[child]);
    position = child;
  }
  place(position, moving);
}

void TimerQueue::remove_at(uint32_t position) {
  const uint32_t slot = heap_[position];
  slots_[slot].position = kFree;
  free_.push_back(slot);
  const uint32_t last = heap_.back();
  heap_.pop_back();
  if (last == slot) return;
  place(position, last);
  // The entry moved into the hole may belong above or below it.
  if (position > 0 && before(last, heap_[(position - 1) / 2])) {
    sift_up(position);
  } else {
    sift_down(position);
  }
}

}  // namespace tavrin::endpoint
