// AccountLocation: the RFC 3263 location of one account's server as the
// agent keeps it (the located targets with the one in use, the running
// Locator, when to locate again, the failure count and the kind of REGISTER
// waiting for it), and the rules the agent applies to it: the backoff after
// a failed location, the time-to-live clamp, the choice of the target in use
// after a new answer, the walk to the next target on 503, and the list the
// Located event carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/endpoint/locator.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::ua {

enum class PendingRegister : uint8_t { None, Register, Unregister };

struct AccountLocation {
  std::vector<util::SocketAddress> targets;
  uint64_t cursor = 0;
  std::optional<endpoint::Locator> locator;
  std::optional<util::Instant> deadline;
  uint32_t failures = 0;
  PendingRegister pending = PendingRegister::None;

  // Whether the cursor names a target.
  bool has_target() const { return cursor < targets.size(); }
  // The targets with the one in use first (rotated left by the cursor).
  std::vector<util::SocketAddress> located_targets() const;
  // A new located list: the cursor stays on the current address when it is
  // known and listed, else goes to 0. Returns whether the address changed.
  bool take_targets(std::vector<util::SocketAddress> list, const util::SocketAddress& current, bool current_known);
  // The next target after a 503: moves the cursor and returns the target,
  // or empties the list (cursor 0) and returns none when none is left.
  std::optional<util::SocketAddress> advance();
};

// The first (at most) eight hexadecimal digits of a text as a number; a
// byte that is not a hex digit counts as 0.
uint32_t parse_hex_u32(std::string_view text);

// The wait after the `failures`-th failed location in a row (counted from 1):
// 30 s doubled per failure up to 1800 s, then half of it plus `draw` reduced
// modulo (wait - wait / 2 + 1), in whole seconds.
util::Duration location_retry_delay(uint32_t failures, uint32_t draw);

// When to locate again after an answer that lives `ttl`: between 60 s and 86 400 s.
util::Duration location_refresh_delay(util::Duration ttl);

}  // namespace tavrin::ua
