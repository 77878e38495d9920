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

// How soon the stack is due while its audio device engine has work.
constexpr util::Duration kAudioWorkInterval = util::Duration::from_millis(20);

void raise_transport_failures(uint64_t stack, PollState& poll, EventList& out) {
  // Failures leave the list only once their events are made, so that an
  // exception on the way leaves the rest for the next poll.
  HandledPrefix made(poll.transport_failures);
  for (TransportFailure& failure : poll.transport_failures) {
    QueuedEvent entry(stack, TAVRIN_EVENT_KIND_TRANSPORT_FAILED);
    tavrin_transport_failed_event_t& out_failure = entry.record.payload.transport_failed;
    out_failure.transport = failure.transport;
    out_failure.protocol = failure.protocol;
    out_failure.error = failure.error;
    out_failure.tls = failure.tls;
    entry.place_texts({{&out_failure.detail, &out_failure.detail_len, failure.detail}});
    out.push_back(std::move(entry));
    made.count();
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
  // Step 9.
  bool audio_busy = state.audio_engine != nullptr && run_audio_device_step(stack, state, out);
  // Step 10.
  bool conference_waits = gather_conference_events(stack, state, out);

  // Step 11: the earliest deadline.
  std::optional<util::Instant> earliest;
  if (state.agent) consider(earliest, state.agent->next_wakeup());
  if (state.engine) consider(earliest, state.engine->walk_media_timers());
  if (state.nat) consider(earliest, state.nat->earliest_deadline());
  consider(earliest, network_test_deadline(state));
  if (audio_busy) consider(earliest, now.saturating_add(kAudioWorkInterval));
  if (conference_waits) consider(earliest, now);
  if (earliest) {
    result.has_deadline = true;
    result.next_poll_in_ms = earliest->saturating_since(now).as_millis();
  }
  return result;
}

}  // namespace tavrin::ffi
