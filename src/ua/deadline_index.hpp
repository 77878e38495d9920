// DeadlineIndex: every deadline of the user agent, kept in the record it
// concerns and mirrored here by (kind, handle), ordered by instant within
// each kind. The tick asks it for the handles of one kind that are due, and
// next_wakeup for the earliest instant of all, so neither walks the records:
// an idle agent with thousands of accounts costs one look per kind.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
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
  // The handles of the kind whose deadline is not after `now`, earliest first.
  std::vector<uint32_t> due(DeadlineKind kind, util::Instant now) const;
  // Whether some deadline of the kind is due.
  bool any_due(DeadlineKind kind, util::Instant now) const;
  // The earliest deadline of every kind, or none.
  std::optional<util::Instant> earliest() const;
  size_t size() const { return at_.size(); }

 private:
  static uint64_t key(DeadlineKind kind, uint32_t handle) {
    return uint64_t{static_cast<uint8_t>(kind)} << 32 | handle;
  }
  std::array<std::set<std::pair<util::Instant, uint32_t>>, kDeadlineKinds> by_kind_;
  std::unordered_map<uint64_t, util::Instant> at_;
};

}  // namespace tavrin::ua
