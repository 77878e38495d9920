// The call-handle step of the exports that configure something living in a
// call's media session: the call handle resolved as the call exports do,
// then the call required to be one whose media this stack runs.
#pragma once

#include <cstdint>
#include <optional>

#include "ffi/arguments.hpp"
#include "ffi/frame.hpp"

namespace tavrin::ffi {

inline constexpr const char* kMediaNotThisStacksText =
    "this call's media is not this stack's: it was not placed or answered with a media address of its own";

// The internal call id: the handle refusals of the call table (statuses 2
// and 3), then status 9 with kMediaNotThisStacksText for a call that is not
// among the stack-described calls. Runs with the stack held.
Read<uint32_t> find_call_with_media(const StackState& state, uint64_t call);

// The stack frame with find_call_with_media as its call-handle step.
using MediaCallOperation = util::FunctionRef<Outcome(StackCall&, uint32_t)>;
Outcome call_with_media_frame(uint64_t stack, uint64_t call, std::optional<uint64_t> now_ms,
                              MediaCallOperation operation);

}  // namespace tavrin::ffi
