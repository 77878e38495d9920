// HashIndex: a multimap from a key's hash to the transactions filed under it,
// kept flat: open addressing with linear probing over a power-of-two array
// at most half full, erased by moving back the entries probed past the gap.
// Filing and erasing allocate nothing once the array has room for the
// entries held at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/transaction/transaction_id.hpp"

namespace tavrin::transaction {

class HashIndex {
 public:
  struct Entry {
    size_t hash = 0;
    TransactionId id;
    bool used = false;
  };

  // Files `id` under `hash` beside any entries already there.
  void insert(size_t hash, const TransactionId& id) {
    if ((size_ + 1) * 2 > entries_.size()) grow();
    size_t i = home(hash);
    while (entries_[i].used) i = next(i);
    entries_[i] = Entry{hash, id, true};
    ++size_;
  }

  // Calls `visit(entry)` for each entry filed under `hash` until it answers
  // true; answers that entry, or null when none did. The visitor may change
  // the entry's id.
  template <class Visit>
  Entry* find_if(size_t hash, Visit visit) {
    if (entries_.empty()) return nullptr;
    for (size_t i = home(hash); entries_[i].used; i = next(i)) {
      if (entries_[i].hash == hash && visit(entries_[i])) return &entries_[i];
    }
    return nullptr;
  }
  template <class Visit>
  const Entry* find_if(size_t hash, Visit visit) const {
    return const_cast<HashIndex*>(this)->find_if(hash, [&](const Entry& entry) { return visit(entry); });
  }

  // Erases the entry filed under `hash` that names `id`, if there is one.
  void erase(size_t hash, const TransactionId& id) {
    Entry* found = find_if(hash, [&](const Entry& entry) { return entry.id == id; });
    if (found != nullptr) erase_at(static_cast<size_t>(found - entries_.data()));
  }

  size_t size() const { return size_; }

 private:
  // Fibonacci hashing spreads hashes whose low bits vary little.
  size_t home(size_t hash) const { return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ULL) >> shift_); }
  size_t next(size_t i) const { return (i + 1) & (entries_.size() - 1); }

  void grow() {
    std::vector<Entry> old = std::move(entries_);
    const size_t count = old.empty() ? 16 : old.size() * 2;
    entries_.assign(count, Entry{});
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(count));
    for (const Entry& entry : old) {
      if (!entry.used) continue;
      size_t i = home(entry.hash);
      while (entries_[i].used) i = next(i);
      entries_[i] = entry;
    }
  }

  void erase_at(size_t hole) {
    entries_[hole].used = false;
    --size_;
    for (size_t i = next(hole); entries_[i].used; i = next(i)) {
      const size_t at = home(entries_[i].hash);
      // The entry stays when its home lies cyclically in (hole, i].
      const bool stays = hole <= i ? (hole < at && at <= i) : (hole < at || at <= i);
      if (stays) continue;
      entries_[hole] = entries_[i];
      entries_[i].used = false;
      hole = i;
    }
  }

  std::vector<Entry> entries_;
  unsigned shift_ = 64;
  size_t size_ = 0;
};

}  // namespace tavrin::transaction
