// Slab: slots with 32-bit generations, the storage of transactions, dialogs
// and dialog sets. Insertion reuses the most recently freed index (last in,
// first out) at the generation it was left with, or appends a slot at
// generation 0. Removal empties the slot and raises its generation; a slot
// that reaches generation 4294967295 is retired for good and its index never
// comes back. A handle (index, generation) finds its record only while that
// exact slot generation is occupied, so a stale handle never reaches another
// record.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavrin::transaction {

struct SlotHandle {
  uint32_t index = 0;
  uint32_t generation = 0;
  friend constexpr bool operator==(const SlotHandle&, const SlotHandle&) = default;
};

template <class T>
class Slab {
 public:
  struct Slot {
    std::optional<T> value;
    uint32_t generation = 0;
  };

  // Takes a record moved in (or copied), built in its slot from it.
  template <class U>
  SlotHandle insert(U&& value) {
    ++live_;
    if (!free_.empty()) {
      uint32_t index = free_.back();
      free_.pop_back();
      slots_[index].value.emplace(std::forward<U>(value));
      return {index, slots_[index].generation};
    }
    slots_.emplace_back().value.emplace(std::forward<U>(value));
    uint64_t index = slots_.size() - 1;
    return {index > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                         : static_cast<uint32_t>(index),
            0};
  }

  // Builds the record in its slot from what `make()` returns: the value
  // `make` makes is the slot's record, with no move in between.
  template <class Make>
  SlotHandle insert_made(Make&& make) {
    return insert(MadeBy<std::remove_reference_t<Make>>{make});
  }

  // Empties the slot of a live handle and returns its record; none for a stale one.
  std::optional<T> remove(SlotHandle handle) {
    T* record = get(handle);
    if (record == nullptr) return std::nullopt;
    Slot& slot = slots_[handle.index];
    std::optional<T> taken = std::move(slot.value);
    vacate(handle.index);
    return taken;
  }

  // remove() without handing the record out: it is destroyed in its slot.
  bool erase(SlotHandle handle) {
    if (get(handle) == nullptr) return false;
    vacate(handle.index);
    return true;
  }

  T* get(SlotHandle handle) {
    if (handle.index >= slots_.size()) return nullptr;
    Slot& slot = slots_[handle.index];
    if (slot.generation != handle.generation || !slot.value) return nullptr;
    return &*slot.value;
  }
  const T* get(SlotHandle handle) const { return const_cast<Slab*>(this)->get(handle); }

  uint64_t live() const { return live_; }
  // Every slot in index order, vacant ones included (scans and deadlines).
  const std::vector<Slot>& slots() const { return slots_; }
  std::vector<Slot>& slots() { return slots_; }

  // Sets a slot's generation; lets tests reach the retirement edge without
  // four billion insertions.
  void set_generation_for_test(uint32_t index, uint32_t generation) {
    if (index < slots_.size() && !slots_[index].value) slots_[index].generation = generation;
  }

 private:
  // Converts to the record `make` returns, so that the slot's emplace
  // constructs the record from that prvalue directly.
  template <class Make>
  struct MadeBy {
    Make& make;
    operator T() const { return make(); }  // NOLINT: the conversion is the point
  };

  // Empties an occupied slot and raises its generation (or retires it).
  void vacate(uint32_t index) {
    Slot& slot = slots_[index];
    slot.value.reset();
    --live_;
    if (slot.generation != std::numeric_limits<uint32_t>::max()) {
      ++slot.generation;
      free_.push_back(index);
    }
  }
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  uint64_t live_ = 0;
};

}  // namespace tavrin::transaction
