// check_now_ms.
#include "ffi/clock.hpp"

#include "ffi/stack.hpp"
#include "util/text.hpp"

namespace tavrin::ffi {

std::expected<util::Instant, Refusal> check_now_ms(const StackState& state, uint64_t now_ms) {
  uint64_t last = state.last_reading_ms;
  uint64_t floor = last < kClockSlackMs ? 0 : last - kClockSlackMs;
  if (now_ms < floor) {
    return refuse(TavrinStatus::ClockBehind,
                  util::format("now_ms is {}, more than {} ms behind this stack's last reading of {}; two threads "
                               "reading one clock can disagree by a little, but not by that much",
                               {now_ms, kClockSlackMs, last}));
  }
  auto instant = state.creation.checked_add(util::Duration::from_millis(now_ms));
  if (!instant) {
    return refuse(TavrinStatus::InvalidArgument,
                  util::format("now_ms is {}, which is further ahead than a clock reaches", {now_ms}));
  }
  return *instant;
}

}  // namespace tavrin::ffi
