// The stack's state text as the poll keeps it and tavrin_stack_state_text
// shows it: the records the state-text writers read, filled from the stack
// under its lock (the agent's accounts, the transports, the queues, the
// endpoint's counters, the log, the last refused calls).
#pragma once

#include <cstdint>
#include <string>

namespace tavrin::ffi {

class Stack;
struct StackState;

// The whole text for `handle`, made under the stack lock.
std::string stack_state_text_of(uint64_t handle, Stack& stack, StackState& state);

}  // namespace tavrin::ffi
