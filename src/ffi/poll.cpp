// The poll body and the stack's next deadline.
#include "ffi/poll.hpp"

#include "engine/engine.hpp"
#include "ffi/event_conversion.hpp"
#include "ffi/network_test.hpp"
#include "ffi/stack.hpp"
#include "nat/stack_nat.hpp"
#include "ua/agent.hpp"

namespace tavrin::ffi {

namespace {

void raise_transport_failures(uint64_t stack, PollState& poll, EventList& out) {
  // Failures leave the list only once their events are made, so that an
  // exception on the way leaves the rest for the next poll.
  size_t made = 0;
  struct Trim {
    PollState& poll;
    size_t& made;
    ~Trim() { poll.transport_failures.erase(poll.transport_failures.begin(), poll.transport_failures.begin() + made); }
  } trim{poll, made};
  for (TransportFailure& failure : poll.transport_failures) {
    QueuedEvent entry(stack, TAVRIN_EVENT_KIND_TRANSPORT_FAILED);
    tavrin_transport_failed_event_t& out_failure = entry.record.payload.transport_failed;
    out_failure.transport = failure.transport;
    out_failure.protocol = failure.protocol;
    out_failure.error = failure.error;
    out_failure.tls = failure.tls;
    entry.place_texts({{&out_failure.detail, &out_failure.detail_len, failure.detail}});
    out.push_back(std::move(entry));
    ++made;
  }
}

void consider(std::optional<util::Instant>& earliest, std::optional<util::Instant> candidate) {
  if (candidate && (!earliest || *candidate < *earliest)) earliest = candidate;
}

}  // namespace

PollBodyResult stack_poll_body(uint64_t stack, StackState& state, util::Instant now, EventList& out) {
  PollBodyResult result;
  // Steps 1 to 3: the timers.
  if (state.agent) state.agent->tick(now);
  if (state.engine) state.engine->handle_media_timers(now);
  if (state.nat) state.nat->handle_timeouts(now);

  // Step 4: "started", once in the stack's life.
  if (!state.poll.started) {
    out.emplace_back(stack, TAVRIN_EVENT_KIND_STARTED);
    state.poll.started = true;
  }
  // Step 5.
  raise_transport_failures(stack, state.poll, out);
  // Step 6.
  convert_events(stack, state, now, out, result.events_unclaimed);
  // Step 7.
  if (state.nat) gather_nat_events(stack, state, now, out);
  // Step 8.
  advance_network_tests(stack, state, now, out);
  // Steps 9 and 10: this build has no audio device engine (device mode is
  // refused at creation) and no local conference reports through the poll yet.

  // Step 11: the earliest deadline.
  std::optional<util::Instant> earliest;
  if (state.agent) consider(earliest, state.agent->next_wakeup());
  if (state.engine) consider(earliest, state.engine->walk_media_timers());
  if (state.nat) consider(earliest, state.nat->earliest_deadline());
  consider(earliest, network_test_deadline(state));
  if (earliest) {
    result.has_deadline = true;
    result.next_poll_in_ms = earliest->saturating_since(now).as_millis();
  }
  return result;
}

}  // namespace tavrin::ffi
