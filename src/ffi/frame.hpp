// The frame every export that takes a stack handle runs in, in its fixed order:
// resolve the stack, try-lock it, check now_ms, run the operation, raise the
// last reading on success, unlock (poisoning on a panic), remember a refusal,
// release the stack. Argument checks that need no stack come before it, and
// run_export (ffi/panic.hpp) turns the outcome into the status and the
// thread's last-error text.
#pragma once

#include <cstdint>
#include <optional>

#include "ffi/stack.hpp"
#include "ffi/status.hpp"
#include "util/function_ref.hpp"
#include "util/time.hpp"

namespace tavrin::ffi {

// What the operation gets: the locked stack, its state and the instant it runs at.
struct StackCall {
  Stack& stack;
  StackState& state;
  // creation + now_ms for exports that take now_ms; creation + the last
  // reading for those that do not.
  util::Instant now;
};

enum class RefusalRecord : uint8_t {
  // Remember and log refusals from the clock check on.
  Remember,
  // The poll, counters and settings remember nothing and flush the log queue
  // directly.
  Skip,
};

struct StackExport {
  uint64_t stack;
  std::optional<uint64_t> now_ms = std::nullopt;
  RefusalRecord record = RefusalRecord::Remember;
};

// Steps 2 to 11 of the frame. The caller runs it inside run_export, after the
// argument checks of step 1.
Outcome stack_frame(const StackExport& call, util::FunctionRef<Outcome(StackCall&)> operation);

// The same frame with a step between the unlock and the end: when the
// operation succeeded, `after_unlock` runs with no lock of the stack held and
// the stack still referenced (the poll delivers its events there), before
// the log queue is flushed. A panic in it answers status 8.
Outcome stack_frame(const StackExport& call, util::FunctionRef<Outcome(StackCall&)> operation,
                    util::FunctionRef<void(Stack&)> after_unlock);

// The frame around an operation of the stack's user agent: status 9 "this
// stack has no user agent" where the stack has none.
Outcome agent_frame(const StackExport& call, util::FunctionRef<Outcome(StackCall&, ua::UserAgent&)> operation);

// Unlocks a stack this thread took when the scope leaves, however it leaves;
// poisons the lock when told a panic is passing through.
class StackLockGuard {
 public:
  explicit StackLockGuard(Stack& stack) : stack_(stack) {}
  ~StackLockGuard() { release(); }
  StackLockGuard(const StackLockGuard&) = delete;
  StackLockGuard& operator=(const StackLockGuard&) = delete;
  void release() {
    if (held_) stack_.unlock(panicking_);
    held_ = false;
  }
  void note_panic() { panicking_ = true; }

 private:
  Stack& stack_;
  bool held_ = true;
  bool panicking_ = false;
};

inline constexpr const char* kStackBusyText = "this stack is in use by a call on another thread";

}  // namespace tavrin::ffi
