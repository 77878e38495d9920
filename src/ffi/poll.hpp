// The body of tavrin_stack_poll, run under the stack lock: fire the stack's
// expired timers, gather what happened since the last poll as converted
// events in their fixed order (started, transport failures, the engine's
// events, NAT, network tests, audio devices, local conferences), and find
// when the stack is next due.
#pragma once

#include <cstdint>
#include <vector>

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

// The audio device step, on a stack that has an audio device engine: tries
// the engine's lock; once it has it, hands over the pending participant changes,
// services the engine and turns its notices into events. Answers whether the
// engine is busy or still has work (the stack is then due within 20 ms).
bool run_audio_device_step(uint64_t stack, StackState& state, EventList& out);

// Drains each conference of the stack, in list order, into events. Answers
// whether a conference was passed over because this thread is inside its
// tick (its changes wait; the stack is due at once).
bool gather_conference_events(uint64_t stack, StackState& state, EventList& out);

// Erases the first entries of a list that a loop handled, however the loop
// ends: what an exception interrupts stays for the next poll.
template <class T>
class HandledPrefix {
 public:
  explicit HandledPrefix(std::vector<T>& list) : list_(list) {}
  HandledPrefix(const HandledPrefix&) = delete;
  HandledPrefix& operator=(const HandledPrefix&) = delete;
  ~HandledPrefix() { list_.erase(list_.begin(), list_.begin() + static_cast<std::ptrdiff_t>(handled_)); }
  void count() { ++handled_; }

 private:
  std::vector<T>& list_;
  size_t handled_ = 0;
};

}  // namespace tavrin::ffi
