// Referral: a REFER received outside any dialog (RFC 3515 section 4.1) that
// the agent keeps under a number of the call counter until the application
// accepts or refuses it, and, once accepted, the implicit subscription whose
// NOTIFYs report the referred call's progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/dialog/dialog_handle.hpp"
#include "ua/agent_event.hpp"
#include "ua/call.hpp"
#include "ua/transfer.hpp"
#include "util/time.hpp"

namespace tavrin::ua {

// Where a referral stands, as Agent::referral_state reports it; None (0)
// for a number that names no referral (a call, or one that has gone).
enum class ReferralState : uint8_t {
  None = 0,
  // Unanswered: the application has yet to accept or refuse it.
  Waiting = 1,
  // Accepted: its subscription still reports the referred call's progress.
  Reporting = 2,
};

struct Referral {
  static constexpr size_t kMostHeld = 16;

  ReferNotify refer_notify;
  AccountId account = 0;
  // What the REFER asks, until the application answers it.
  std::optional<ReferTo> refer_to;
  // The implicit subscription's dialog, once the referral is accepted.
  std::optional<dialog::DialogHandle> dialog;
  // When an unanswered referral lapses.
  std::optional<util::Instant> lapse_at;
};

// The Subscription-State texts of a REFER's NOTIFYs.
inline constexpr std::string_view kReferEndedNoResource = "terminated;reason=noresource";
inline constexpr std::string_view kReferEndedTimeout = "terminated;reason=timeout";
// The longest implicit subscription granted, in seconds.
inline constexpr uint64_t kReferSubscriptionSeconds = 3600;

}  // namespace tavrin::ua
