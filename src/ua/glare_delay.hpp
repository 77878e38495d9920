// The wait before a session change answered 491 (Request Pending, RFC 3261
// section 14.1) is tried again: the end that placed the call waits 2.1 s to
// 4.0 s, the other 0 to 2.0 s, both in 10 ms steps, so that the two ends
// do not collide again. The random number is the value of the leading hex
// digits of a fresh tag from the endpoint's seeded generator.
#pragma once

#include <string_view>

#include "util/time.hpp"

namespace tavrin::ua {

// 2100 ms + 10 ms x (n mod 191) when the call was placed by this end, else
// 10 ms x (n mod 201); n is parse_hex_u32 of `tag`.
util::Duration glare_retry_delay(std::string_view tag, bool placed_here);

}  // namespace tavrin::ua
