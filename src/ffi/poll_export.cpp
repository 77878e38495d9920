// tavrin_stack_poll: the stack's heartbeat. Under the stack lock it runs the
// poll body and queues the converted events; with the lock released it hands
// the queue to the application's callback, which may call back into the
// library (a nested or concurrent poll queues its events and leaves them to
// the poll that is delivering).
#include <algorithm>
#include <cstring>

#include "ffi/frame.hpp"
#include "ffi/panic.hpp"
#include "ffi/poll.hpp"
#include "ffi/state_snapshot.hpp"
#include "ffi/versioned.hpp"
#include "tavrin.h"
#include "ua/user_agent.hpp"

namespace tavrin::ffi {

namespace {

constexpr std::string_view kResultName = "tavrin_poll_result";

// Clears the delivering flag however delivery ends, and notes whether events
// were queued meanwhile.
class DeliveryGuard {
 public:
  explicit DeliveryGuard(EventQueue& queue) : queue_(queue) {}
  ~DeliveryGuard() {
    if (!finished_) queue_.finish_delivery();
  }
  bool finish() {
    finished_ = true;
    return queue_.finish_delivery();
  }

 private:
  EventQueue& queue_;
  bool finished_ = false;
};

}  // namespace

uint32_t stack_poll(uint64_t handle, uint64_t now_ms, tavrin_poll_result_t* result) {
  return run_export([&]() -> Outcome {
    // Step 1: the result's size is read once, here; the result is filled from
    // this reading at the end.
    size_t declared = 0;
    if (result != nullptr) {
      Outcome checked = check_record_size(kResultName, result, sizeof(tavrin_poll_result_t));
      if (!checked) return checked;
      std::memcpy(&declared, result, sizeof declared);
    }

    PollBodyResult body;
    bool delivers = false;
    uint64_t delivered = 0;
    Outcome outcome = stack_frame(
        {handle, now_ms, RefusalRecord::Skip},
        [&](StackCall& call) -> Outcome {
          call.stack.stamp_clock_record(now_ms, util::monotonic_now());
          EventList produced;
          // The calls whose "incoming call" a later poll brings keep their room.
          auto calls_owed = [&] {
            return call.state.user_agent != nullptr ? call.state.user_agent->incoming_calls_owed() : size_t{0};
          };
          try {
            body = stack_poll_body(handle, call.state, call.now, produced);
            // A busy stack refreshes the kept state text at most about once a
            // second, and only when something happened.
            if (!produced.empty()) {
              uint64_t reading = std::max(call.state.last_reading_ms, now_ms);
              call.stack.refresh_state_snapshot(reading,
                                                [&] { return stack_state_text_of(handle, call.stack, call.state); });
            }
          } catch (...) {
            // What the body made before the exception stays queued for a
            // later poll; this one delivers nothing.
            if (call.stack.events().append(produced, calls_owed())) call.stack.events().finish_delivery();
            throw;
          }
          delivers = call.stack.events().append(produced, calls_owed());
          return {};
        },
        [&](Stack& stack) {
          if (!delivers) return;
          DeliveryGuard guard(stack.events());
          EventList taken = stack.events().take_all();
          delivered = deliver_events(taken, stack.event_sink());
          if (guard.finish()) {
            body.has_deadline = true;
            body.next_poll_in_ms = 0;
          }
        });
    if (!outcome) return outcome;

    if (result != nullptr) {
      tavrin_poll_result_t ours{};
      ours.size = sizeof ours;
      ours.events_delivered = delivered;
      ours.events_unclaimed = body.events_unclaimed;
      ours.transmits_discarded = 0;
      ours.has_deadline = body.has_deadline ? 1 : 0;
      ours.next_poll_in_ms = body.next_poll_in_ms;
      size_t filled = std::min(declared, sizeof ours);
      auto* bytes = reinterpret_cast<unsigned char*>(result);
      std::memcpy(bytes, &ours, filled);
      std::memcpy(bytes, &filled, sizeof filled);
      if (declared > sizeof ours) std::memset(bytes + sizeof ours, 0, declared - sizeof ours);
    }
    return {};
  });
}

}  // namespace tavrin::ffi

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_poll(tavrin_handle_t stack, uint64_t now_ms,
                                                    tavrin_poll_result_t* result) {
  return tavrin::ffi::stack_poll(stack, now_ms, result);
}
