// DeadlineIndex: every deadline of the user agent, kept in the record it
// concerns and mirrored here by (kind, handle), ordered by instant within
// each kind. The tick asks it for the handles of one kind that are due, and
// next_wakeup for the earliest instant of all, so neither walks the records:
// an idle agent with thousands of accounts costs one look per kind.
//
// Each kind keeps its handles' current deadlines in a hashed map and a
// min-heap of (instant, version, handle) entries. Moving a deadline files a
// new entry under a new version and leaves the old one behind; an entry whose
// version is no longer its handle's is dead and is dropped when it reaches
// the top, and the heap is rebuilt from the map when dead entries outnumber
// the live ones. So an unchanged deadline costs one look-up, and a later one
// (a refresh pushing a timer on) one look-up and a push that stops at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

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
  // The handles of the kind whose deadline is not after `now`, earliest
  // first (equal instants by ascending handle).
  std::vector<uint32_t> due(DeadlineKind kind, util::Instant now) const;
  // Whether some deadline of the kind is due.
  bool any_due(DeadlineKind kind, util::Instant now) const;
  // The earliest deadline of every kind, or none.
  std::optional<util::Instant> earliest() const;
  size_t size() const { return size_; }
  // Heap entries of the kind, dead ones included (tests of the heap's bound).
  size_t entries(DeadlineKind kind) const { return kinds_[static_cast<size_t>(kind)].heap.size(); }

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
  // The heap only ever loses dead entries from its top or is rebuilt from
  // `slots`: the queries that do so change no deadline, hence `mutable`.
  struct Kind {
    std::unordered_map<uint32_t, Slot> slots;
    mutable std::vector<Entry> heap;
  };

  static bool later(const Entry& a, const Entry& b) { return b.at < a.at; }
  static bool live(const Kind& kind, const Entry& entry);
  static void push(const Kind& kind, const Entry& entry);
  static void pop(const Kind& kind);
  // Drops the dead entries from the top, so the top is live or the heap empty.
  static void settle(const Kind& kind);
  static void compact_if_sparse(Kind& kind);

  std::array<Kind, kDeadlineKinds> kinds_;
  uint64_t next_version_ = 0;
  size_t size_ = 0;
};

}  // namespace tavrin::ua
