// ChallengeMarks: the records of a table (MESSAGEs, subscriptions,
// publications) that may hold a challenge or a resend waiting for a stream
// transport. The set is a superset pruned when read, so that the sweep and
// the oversize path look at these records only, never at every record.
// `visits` counts the marks operations touch.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

namespace tavrin::ua {

// Whether a record holds a challenge no resend answered yet: the 401 or 407
// it kept, or that answer's status.
template <class Record>
bool holds_challenge(const Record& record) {
  if constexpr (requires { record.challenge_status; }) {
    return record.challenge_status.has_value();
  } else {
    return record.challenge.has_value();
  }
}

class ChallengeMarks {
 public:
  void mark(uint32_t id) { marked_.insert(id); }
  void unmark(uint32_t id) { marked_.erase(id); }
  bool contains(uint32_t id) const { return marked_.contains(id); }
  const std::set<uint32_t>& ids() const { return marked_; }
  bool empty() const { return marked_.empty(); }

  // The marked records (`find` gives one or null) that still hold a
  // challenge or a waiting resend, ascending; the others lose their mark.
  template <class Find>
  std::vector<uint32_t> still_challenged(Find find) {
    std::vector<uint32_t> out;
    std::erase_if(marked_, [&](uint32_t id) {
      ++visits_;
      const auto* record = find(id);
      if (record == nullptr || (!holds_challenge(*record) && !record->resend_waiting)) return true;
      out.push_back(id);
      return false;
    });
    return out;
  }

  // Whether a marked record's resend waits for a stream transport.
  template <class Find>
  bool any_waiting(Find find) const {
    return std::any_of(marked_.begin(), marked_.end(), [&](uint32_t id) {
      ++visits_;
      const auto* record = find(id);
      return record != nullptr && record->resend_waiting.has_value();
    });
  }

  uint64_t visits() const { return visits_; }

 private:
  std::set<uint32_t> marked_;
  mutable uint64_t visits_ = 0;
};

}  // namespace tavrin::ua
