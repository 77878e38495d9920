// DeadlineIndex: every deadline of the user agent, kept in the record it
// concerns and mirrored here by (kind, handle), ordered by instant within
// each kind. The tick asks it for the handles of one kind that are due, and
// next_wakeup for the earliest instant of all, so neither walks the records:
// an idle agent with thousands of accounts costs one look per kind.
//
// Each kind keeps its handles' current deadlines in a hashed map, and files
// (instant, version, handle) entries in two orders: a run sorted by instant,
// which takes every entry not earlier than its last one (a refresh pushing a
// timer on lands there), and a min-heap for the others. Moving a deadline
// files a new entry under a new version and leaves the old one behind; an
// entry whose version is no longer its handle's is dead, dropped when it
// reaches the front, and both are rebuilt from the map when dead entries
// outnumber the live ones. So an unchanged deadline costs one look-up, a
// later one a look-up and an append, and its old entry one look-up when it
// leaves the front.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ua/recycling_map.hpp"
#include "util/time.hpp"

namespace tavrin::ua {

// The deadline sources in the order the tick fires them.
enum class DeadlineKind : uint8_t {
  Registration = 0,    // refresh or retry of an account's registration
  SessionTimer,        // a call's session timer
  Renegotiation,       // a call's pending session change
  SubscriptionExpiry,  // a subscription's expiry
  SubscriptionAction,  // a subscription's next action
  SubscriptionWait,    // a subscription's second wait (counts for the wake-up only)
  CallRefer,           // the implicit subscription of a REFER a call accepted
  ReferralRefer,       // the same for an out-of-dialog referral
  ReferralDecision,    // the application's decision on a referral
  Lifecycle,           // the next rung of the recovery ladder
  Announcement,        // an announcement's wait for its call
  KeepAlive,           // an account's next registrar keep-alive
  Location,            // locating an account's server again
  CertificateWait,     // a caller verification waiting for its certificate
  PublicationRefresh,  // a publication's refresh (while no PUBLISH is in flight)
  PublicationExpiry,   // a publication's expiry
  Oversize,            // requests waiting for a stream transport fail
  WebSocket,           // a WebSocket connection's timer by its state
  RingExpiry,          // the Expires of an incoming call's INVITE, until its final response
};
inline constexpr size_t kDeadlineKinds = 19;

class DeadlineIndex {
 public:
  // Sets (or, with none, clears) the deadline of one handle of a kind.
  void set(DeadlineKind kind, uint32_t handle, std::optional<util::Instant> at);
  void clear(DeadlineKind kind, uint32_t handle) { set(kind, handle, std::nullopt); }
  std::optional<util::Instant> get(DeadlineKind kind, uint32_t handle) const;
  // Starts loading the handle's entry of the kind into the cache, ahead of
  // a set or get; changes nothing.
  void prefetch(DeadlineKind kind, uint32_t handle) const;
  // The handles of the kind whose deadline is not after `now`, earliest
  // first (equal instants by ascending handle).
  std::vector<uint32_t> due(DeadlineKind kind, util::Instant now) const;
  // Whether some deadline of the kind is due.
  bool any_due(DeadlineKind kind, util::Instant now) const;
  // The earliest deadline of every kind, or none.
  std::optional<util::Instant> earliest() const;
  size_t size() const { return size_; }
  // Entries of the kind, dead ones included (tests of their bound).
  size_t entries(DeadlineKind kind) const { return kinds_[static_cast<size_t>(kind)].entries(); }

 private:
  struct Slot {
    util::Instant at;
    uint64_t version = 0;
  };
  struct Entry {
    util::Instant at;
    uint64_t version = 0;
    uint32_t handle = 0;
  };
  // The queries drop dead entries and reorder what they take, which changes
  // no deadline: the orders are `mutable`.
  struct Kind {
    // Recycled: a call's deadlines come and go with it.
    RecyclingMap<std::unordered_map<uint32_t, Slot>> slots;
    mutable std::vector<Entry> run;  // ascending by instant from `head` on
    mutable size_t head = 0;
    mutable std::vector<Entry> heap;  // entries earlier than the run's last when filed
    // The earliest live instant and the handle it is of, while known: a
    // change of another handle can only bring it forward, so that asking
    // again after most changes looks at no entry.
    mutable std::optional<util::Instant> first;
    mutable uint32_t first_handle = 0;
    mutable bool first_known = false;
    size_t entries() const { return run.size() - head + heap.size(); }
  };

  static bool later(const Entry& a, const Entry& b) { return b.at < a.at; }
  static bool live(const Kind& kind, const Entry& entry);
  static void file(const Kind& kind, const Entry& entry);
  static void pop_heap(const Kind& kind);
  // Drops the dead entries at both fronts and gives the earliest live
  // instant, or none.
  static std::optional<util::Instant> front(const Kind& kind);
  // Keeps the known earliest instant true after `handle` moved to `at`
  // (none: cleared).
  static void note_moved(const Kind& kind, uint32_t handle, std::optional<util::Instant> at);
  static void compact_if_sparse(Kind& kind);

  std::array<Kind, kDeadlineKinds> kinds_;
  // One bit per kind that may hold entries: set as an entry is filed,
  // cleared by earliest() once the kind holds none, so that asking looks
  // only at the kinds in use. A kind with entries always has its bit.
  mutable uint32_t filed_kinds_ = 0;
  static_assert(kDeadlineKinds <= 32, "every kind has a bit in filed_kinds_");
  uint64_t next_version_ = 0;
  size_t size_ = 0;
};

}  // namespace tavrin::ua
