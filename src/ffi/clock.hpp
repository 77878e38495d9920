// The check of the application's clock: now_ms may lag the stack's last
// reading by at most 50 ms, may not pass 2^53 (no monotonic millisecond
// clock reaches it), and names the instant creation + now_ms.
#pragma once

#include <cstdint>
#include <expected>

#include "ffi/status.hpp"
#include "util/time.hpp"

namespace tavrin::ffi {

struct StackState;

inline constexpr uint64_t kClockSlackMs = 50;

std::expected<util::Instant, Refusal> check_now_ms(const StackState& state, uint64_t now_ms);

}  // namespace tavrin::ffi
