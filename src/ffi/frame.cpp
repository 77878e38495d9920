// The export frame of a stack.
#include "ffi/frame.hpp"

#include "ffi/clock.hpp"
#include "ffi/config_common.hpp"
#include "ffi/panic.hpp"

namespace tavrin::ffi {

namespace {
Outcome run_frame(const StackExport& call, util::FunctionRef<Outcome(StackCall&)> operation,
                  const util::FunctionRef<void(Stack&)>* after_unlock) {
  // Step 2: resolve.
  auto resolved = resolve_for_export(call.stack);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  std::shared_ptr<Stack> stack = std::move(*resolved);

  // Step 3: try-lock; a second thread never waits.
  if (!stack->try_lock()) return refuse(TavrinStatus::Busy, kStackBusyText);

  Outcome outcome;
  uint64_t last_reading = 0;
  util::Instant last_instant;
  {
    StackLockGuard lock(*stack);
    StackState& state = stack->state();

    // Steps 4 to 8, with a panic caught here so the lock is poisoned and the
    // refusal still remembered.
    outcome = catch_panic([&]() -> Outcome {
      util::Instant now = state.creation.saturating_add(util::Duration::from_millis(state.last_reading_ms));
      if (call.now_ms) {
        auto checked = check_now_ms(state, *call.now_ms);
        if (!checked) return std::unexpected(std::move(checked.error()));
        now = *checked;
      }
      StackCall stack_call{*stack, state, now};
      Outcome result = operation(stack_call);
      if (result && call.now_ms && *call.now_ms > state.last_reading_ms) state.last_reading_ms = *call.now_ms;
      return result;
    });
    if (!outcome && outcome.error().status == TavrinStatus::Panic) lock.note_panic();
    last_reading = state.last_reading_ms;
    last_instant = state.creation.saturating_add(util::Duration::from_millis(last_reading));
    // Step 9.
    lock.release();
  }

  if (outcome && after_unlock != nullptr) outcome = catch_panic([&]() -> Outcome {
    (*after_unlock)(*stack);
    return {};
  });

  // Step 10, with no lock of the stack held: remember and log a refusal, and
  // hand the queued log records to the application.
  if (call.record == RefusalRecord::Remember) {
    stack->log_refusal(outcome, last_reading, last_instant);
  } else {
    stack->logger().flush();
  }
  // Step 11: the stack reference goes with `stack`.
  return outcome;
}
}  // namespace

Outcome stack_frame(const StackExport& call, util::FunctionRef<Outcome(StackCall&)> operation) {
  return run_frame(call, operation, nullptr);
}

Outcome stack_frame(const StackExport& call, util::FunctionRef<Outcome(StackCall&)> operation,
                    util::FunctionRef<void(Stack&)> after_unlock) {
  return run_frame(call, operation, &after_unlock);
}

Outcome agent_frame(const StackExport& call, util::FunctionRef<Outcome(StackCall&, ua::UserAgent&)> operation) {
  return stack_frame(call, [&](StackCall& held) -> Outcome {
    TAVRIN_TRY_READ(agent, stack_user_agent(held.state));
    return operation(held, **agent);
  });
}

}  // namespace tavrin::ffi
