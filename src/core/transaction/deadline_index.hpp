// DeadlineIndex: the earliest armed deadline of every live transaction, kept
// in a min-heap so that the endpoint's timer dispatch and next-deadline query
// cost O(log n) per due transaction and nothing per idle one.
//
// The transaction tables mark a slot "touched" whenever they hand out write
// access to its record (or insert or remove one); before the heap is read,
// every touched slot is refreshed from its record's current next deadline. A
// slot keeps at most one valid heap entry: re-arming pushes a new entry under
// a new version and leaves the old one behind, dropped when it reaches the
// top (lazy invalidation); the heap is rebuilt when dead entries outnumber
// the live ones.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/transaction/transaction_id.hpp"
#include "util/time.hpp"

namespace tavrin::transaction {

class DeadlineIndex {
 public:
  // A slot's current occupant and its earliest armed deadline.
  struct Armed {
    uint32_t generation = 0;
    util::Instant deadline;
  };

  // The record in the slot may have changed: refresh it before the next read.
  void touch(TransactionKind kind, uint32_t index);

  // Brings every touched slot up to date. `armed(kind, index)` answers the
  // slot's occupant and its earliest deadline, none when the slot is vacant
  // or has no timer armed.
  template <class ArmedOf>
  void refresh(ArmedOf&& armed) {
    for (const Touched& slot : touched_) set(slot.kind, slot.index, armed(slot.kind, slot.index));
    touched_.clear();
  }

  // The earliest deadline of the index (call after refresh).
  std::optional<util::Instant> earliest();

  // Takes every transaction whose deadline is not after `now` out of the
  // index (call after refresh) into `due`, which is emptied first, in slab
  // order: kind (INVITE client, non-INVITE client, INVITE server, non-INVITE
  // server), then slot index. The taken slots count as touched, so a refresh
  // puts back whatever deadline they are left with.
  void take_due(util::Instant now, std::vector<TransactionId>& due);

  // Heap entries, dead ones included (tests of the heap's bound).
  size_t heap_size() const { return heap_.size(); }

 private:
  struct Entry {
    util::Instant deadline;
    TransactionId id;
    uint64_t version = 0;
  };
  struct SlotState {
    uint64_t version = 0;
    util::Instant deadline;
    uint32_t generation = 0;
    bool indexed = false;  // the heap holds a valid entry of this version
    bool touched = false;
  };
  struct Touched {
    TransactionKind kind;
    uint32_t index;
  };

  static bool later(const Entry& a, const Entry& b);
  SlotState& state(TransactionKind kind, uint32_t index);
  void set(TransactionKind kind, uint32_t index, const std::optional<Armed>& armed);
  bool valid(const Entry& entry) const;
  void pop();
  void compact();

  std::array<std::vector<SlotState>, 4> slots_;
  std::vector<Touched> touched_;
  std::vector<Entry> heap_;
  size_t indexed_ = 0;
};

}  // namespace tavrin::transaction
