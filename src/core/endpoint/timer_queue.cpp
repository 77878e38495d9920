// The endpoint's timer queue.
#include "core/endpoint/timer_queue.hpp"

namespace tavrin::endpoint {

TimerKey TimerQueue::schedule(util::Instant deadline, TimerKind kind, uint32_t a, uint32_t b) {
  TimerKey key{deadline, sequence_};
  ++sequence_;
  entries_.emplace(key, TimerEntry{kind, a, b});
  return key;
}

std::optional<util::Instant> TimerQueue::next_deadline() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.begin()->first.deadline;
}

std::optional<std::pair<TimerKey, TimerEntry>> TimerQueue::pop_due(util::Instant now) {
  if (entries_.empty() || entries_.begin()->first.deadline > now) return std::nullopt;
  auto first = entries_.extract(entries_.begin());
  return std::pair{first.key(), first.mapped()};
}

}  // namespace tavrin::endpoint
