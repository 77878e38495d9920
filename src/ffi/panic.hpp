// Panic capture: any exception that escapes an operation is a panic. Exports
// run their bodies under run_export (or the stack frame), which turns it into
// status 8 with "panic: " and the message, or "panic with a payload that is
// not a string". Nothing unwinds into the application.
#pragma once

#include <cstdint>
#include <string>

#include "ffi/status.hpp"
#include "util/function_ref.hpp"

namespace tavrin::ffi {

// The last-error text of the exception being handled; call only inside a
// catch block.
std::string panic_message();

// Runs an export's body: on success empties the last-error text, on refusal
// sets it, on a panic sets the panic text. Answers the status.
uint32_t run_export(util::FunctionRef<Outcome()> body) noexcept;

// Runs a body and turns a panic into a refusal of status 8.
Outcome catch_panic(util::FunctionRef<Outcome()> body) noexcept;

}  // namespace tavrin::ffi
