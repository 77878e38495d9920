// check_now_ms.
#include "ffi/clock.hpp"

#include "ffi/arguments.hpp"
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
  return check_now_ms_arg(state.creation, now_ms);
}

}  // namespace tavrin::ffi
