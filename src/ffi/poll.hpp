// The body of tavrin_stack_poll, run under the stack lock: fire the stack's
// expired timers, gather what happened since the last poll as converted
// events in their fixed order (started, transport failures, the engine's
// events, NAT, network tests), and find when the stack is next due.
#pragma once

#include <cstdint>

#include "ffi/event_queue.hpp"
#include "util/time.hpp"

namespace tavrin::ffi {

struct StackState;

struct PollBodyResult {
  uint64_t events_unclaimed = 0;
  bool has_deadline = false;
  uint64_t next_poll_in_ms = 0;
};

// Appends the poll's events to `out`. An exception leaves in `out` every
// event made before it, so that the caller can queue them.
PollBodyResult stack_poll_body(uint64_t stack, StackState& state, util::Instant now, EventList& out);

// The NAT part's events of one poll (mappings, STUN server changes, relays,
// TURN streams), in the order made.
void gather_nat_events(uint64_t stack, StackState& state, util::Instant now, EventList& out);

}  // namespace tavrin::ffi
