// DeadlineIndex: the deadlines of a set of calls' timers, ordered by instant
// and then call id, with each call's indexed deadline beside them. The
// earliest is the first entry, the due ones a prefix; moving a call's
// deadline reuses its entry, so a steady timer pass allocates nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/time.hpp"

namespace tavrin::engine {

class DeadlineIndex {
 public:
  // Indexes the call under its deadline; none takes it out.
  void set(uint32_t call, std::optional<util::Instant> deadline);
  void erase(uint32_t call) { set(call, std::nullopt); }
  // The earliest deadline; none when no call has one.
  std::optional<util::Instant> earliest() const;
  // The calls whose deadline is at or before `now`, in ascending call-id
  // order, in `out` (emptied first).
  void due(util::Instant now, std::vector<uint32_t>& out) const;
  std::optional<util::Instant> deadline(uint32_t call) const;
  size_t size() const { return by_instant_.size(); }

 private:
  std::set<std::pair<util::Instant, uint32_t>> by_instant_;
  std::unordered_map<uint32_t, util::Instant> indexed_;
};

}  // namespace tavrin::engine
