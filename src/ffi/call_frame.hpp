// The frame of the call exports: the stack frame (resolve, try-lock, clock),
// then the call handle resolved in the stack's call table, then the
// operation on the user agent with the call's internal id. Refusals from the
// clock check on are remembered and logged by the stack frame.
#pragma once

#include <cstdint>
#include <optional>

#include "ffi/arguments.hpp"
#include "ffi/frame.hpp"

namespace tavrin::ffi {

// The operation gets the call's internal id (a call id, or a referral's).
using CallOperation = util::FunctionRef<Outcome(StackCall&, ua::UserAgent&, uint32_t)>;

// `now_ms` is none for the exports that take no clock reading.
Outcome call_frame(uint64_t stack, uint64_t call, std::optional<uint64_t> now_ms, CallOperation operation);

// The refusal of a call table with no room left for a new call's handle.
inline constexpr const char* kNoRoomForCallText = "no room for another call on this stack";

// A call this stack just placed (or placed for a transfer): its own identity
// kept for the identity views, and its handle found or minted; status 7
// with kNoRoomForCallText when the call table is full (the call stays
// placed without a handle).
Read<uint64_t> name_placed_call(StackState& state, const ua::UserAgent& agent, uint32_t placed);

// A refusal's status code, from 300 to 699: a 1xx would leave the far end
// waiting (ringing, or its offer pending) and a 2xx would set up or accept
// what the stack then forgets, so neither is sent; status 1 with its text.
Outcome check_refusal_status(uint32_t status_code);

}  // namespace tavrin::ffi
