// SessionTimer: a call's RFC 4028 state: the interval in force and its
// deadline, the Min-SE this end states, which end refreshes, and the
// interval this end's INVITE asks for.
#pragma once

#include <cstdint>
#include <optional>

#include "util/time.hpp"

namespace tavrin::ua {

enum class Refresher : uint8_t { ThisEnd = 0, FarEnd = 1 };

struct SessionTimer {
  // None: the call has no session timer.
  std::optional<util::Duration> interval;
  // The next refresh when this end refreshes, else when the session is given up.
  util::Instant deadline;
  std::optional<util::Duration> min_se;
  Refresher refresher = Refresher::ThisEnd;
  // A 422 already raised the interval; a second one is not retried.
  bool raised_by_422 = false;
  // What this end's INVITE asks for.
  std::optional<util::Duration> requested_interval;
};

}  // namespace tavrin::ua
