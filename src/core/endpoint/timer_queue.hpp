// TimerQueue: the endpoint's ordered queue of keep-alives, pong waits,
// reliable provisional resends and answer deadlines. Entries are ordered by
// deadline and then by an insertion sequence number, so timers with equal
// deadlines fire in the order they were scheduled. Transaction timers live in
// the transactions, not here.
//
// The entries sit in a slot array and a binary heap of slot numbers over it,
// each slot knowing its place in the heap: scheduling, cancelling and popping
// reuse freed slots and allocate nothing once the arrays have grown to the
// most timers held at once.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "util/time.hpp"

namespace tavrin::endpoint {

enum class TimerKind : uint8_t {
  KeepAlive = 0,          // a: TransportId
  PongWait = 1,           // a: TransportId
  ProvisionalResend = 2,  // a: slot, b: generation
  AnswerDeadline = 3,     // a: slot, b: generation
};

// The name of one scheduled entry: its deadline, its sequence number (unique
// for the queue's life) and the slot that held it. The slot follows from the
// sequence, so keys order as (deadline, sequence).
struct TimerKey {
  util::Instant deadline;
  uint64_t sequence = 0;
  uint32_t slot = 0;
  friend constexpr auto operator<=>(const TimerKey&, const TimerKey&) = default;
  friend constexpr bool operator==(const TimerKey&, const TimerKey&) = default;
};

struct TimerEntry {
  TimerKind kind = TimerKind::KeepAlive;
  uint32_t a = 0;
  uint32_t b = 0;
  friend constexpr bool operator==(const TimerEntry&, const TimerEntry&) = default;
};

class TimerQueue {
 public:
  // Inserts an entry and returns the key its holder cancels it with.
  TimerKey schedule(util::Instant deadline, TimerKind kind, uint32_t a, uint32_t b);
  // Removes the entry; a key no longer queued changes nothing.
  void cancel(const TimerKey& key);
  bool contains(const TimerKey& key) const { return held(key); }
  // The earliest deadline, none when empty.
  std::optional<util::Instant> next_deadline() const;
  // Removes and returns the first entry when its deadline is not after `now`.
  std::optional<std::pair<TimerKey, TimerEntry>> pop_due(util::Instant now);
  size_t size() const { return heap_.size(); }

 private:
  static constexpr uint32_t kFree = UINT32_MAX;

  struct Slot {
    util::Instant deadline;
    uint64_t sequence = 0;
    TimerEntry entry;
    // The slot's place in heap_, kFree when the slot holds nothing.
    uint32_t position = kFree;
  };

  bool held(const TimerKey& key) const {
    if (key.slot >= slots_.size()) return false;
    const Slot& slot = slots_[key.slot];
    return slot.position != kFree && slot.sequence == key.sequence && slot.deadline == key.deadline;
  }
  bool before(uint32_t left, uint32_t right) const {
    const Slot& l = slots_[left];
    const Slot& r = slots_[right];
    return l.deadline < r.deadline || (l.deadline == r.deadline && l.sequence < r.sequence);
  }
  void place(uint32_t position, uint32_t slot) {
    heap_[position] = slot;
    slots_[slot].position = position;
  }
  void sift_up(uint32_t position);
  void sift_down(uint32_t position);
  // Takes the entry at a heap position out of the heap and frees its slot.
  void remove_at(uint32_t position);

  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  std::vector<uint32_t> heap_;
  uint64_t sequence_ = 0;
};

}  // namespace tavrin::endpoint
