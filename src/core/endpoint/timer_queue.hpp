// TimerQueue: the endpoint's ordered queue of keep-alives, pong waits,
// reliable provisional resends and answer deadlines. Entries are keyed by
// deadline and then by an insertion sequence number, so timers with equal
// deadlines fire in the order they were scheduled. Transaction timers live in
// the transactions, not here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "util/time.hpp"

namespace tavrin::endpoint {

enum class TimerKind : uint8_t {
  KeepAlive = 0,          // a: TransportId
  PongWait = 1,           // a: TransportId
  ProvisionalResend = 2,  // a: slot, b: generation
  AnswerDeadline = 3,     // a: slot, b: generation
};

struct TimerKey {
  util::Instant deadline;
  uint64_t sequence = 0;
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
  void cancel(const TimerKey& key) { entries_.erase(key); }
  bool contains(const TimerKey& key) const { return entries_.contains(key); }
  // The earliest deadline, none when empty.
  std::optional<util::Instant> next_deadline() const;
  // Removes and returns the first entry when its deadline is not after `now`.
  std::optional<std::pair<TimerKey, TimerEntry>> pop_due(util::Instant now);
  size_t size() const { return entries_.size(); }

 private:
  std::map<TimerKey, TimerEntry> entries_;
  uint64_t sequence_ = 0;
};

}  // namespace tavrin::endpoint
