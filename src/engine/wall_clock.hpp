// WallClock: the wall-clock time RTCP sender reports are dated by, as an NTP
// timestamp paired with the instant of the stack's monotonic clock at which
// it held.
#pragma once

#include <cstdint>

#include "util/time.hpp"

namespace tavrin::engine {

// Seconds from 1 January 1900 to 1 January 1970.
inline constexpr uint64_t kNtpUnixOffsetSeconds = 2208988800;

struct WallClock {
  // Seconds since 1900 in the upper 32 bits (wrapping as NTP's era does),
  // fraction 0.
  uint64_t ntp = 0;
  util::Instant at;

  friend bool operator==(const WallClock&, const WallClock&) = default;
};

// The clock that reads `unix_seconds` at `at`.
constexpr WallClock wall_clock_at(uint64_t unix_seconds, util::Instant at) {
  auto seconds = static_cast<uint32_t>(unix_seconds + kNtpUnixOffsetSeconds);
  return WallClock{uint64_t{seconds} << 32, at};
}

// The Unix second the clock reads at `now`: the stored time plus the time
// elapsed since it held (the fraction as nanoseconds times 2^32 over 10^9),
// less the NTP offset; 0 before 1970.
inline uint64_t unix_second_at(const WallClock& clock, util::Instant now) {
  const util::Duration elapsed = now.saturating_since(clock.at);
  const uint64_t fraction_nanos = ((clock.ntp & 0xFFFFFFFFu) * 1000000000u) >> 32;
  const uint64_t nanos = fraction_nanos + elapsed.subsec_nanos();
  const uint64_t seconds = (clock.ntp >> 32) + elapsed.secs() + nanos / 1000000000u;
  return seconds < kNtpUnixOffsetSeconds ? 0 : seconds - kNtpUnixOffsetSeconds;
}

}  // namespace tavrin::engine
