// CallIceSlot: what a call's media set-up leaves behind of the call's ICE and
// relay state, for the engine to keep until the call's media starts. Calls
// run no ICE agent and the stack hands no TURN relay over to a call yet, so
// the one arm is the empty slot.
#pragma once

#include <variant>

namespace tavrin::engine {

struct EmptyIceSlot {};

// The ICE agent, ICE-lite responder and relay-return arms join here when
// calls run ICE.
using CallIceSlot = std::variant<EmptyIceSlot>;

}  // namespace tavrin::engine
