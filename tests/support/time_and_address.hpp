// Small value makers most protocol tests need: a socket address from its
// text, and an instant a number of milliseconds after the clock's origin.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::test {

// The address `text` names; the test's own literal, so it must parse.
inline util::SocketAddress addr(std::string_view text) { return *util::SocketAddress::parse(text); }
inline util::Instant at_ms(uint64_t ms) { return util::Instant::from_offset(util::Duration::from_millis(ms)); }

}  // namespace tavrin::test
