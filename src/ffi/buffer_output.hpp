// The one way a variable-size answer leaves through a caller's buffer: a null
// buffer with a capacity is refused ("buffer is null and capacity is not
// zero"); the size needed is stored through the optional length pointer,
// also when it does not fit; a smaller capacity answers status 5 ("{} bytes
// are needed to hold this and {} were given") and writes nothing else. A null
// buffer with capacity 0 is so the way to ask for the size.
#pragma once

#include <cstddef>
#include <string_view>

#include "ffi/status.hpp"

namespace tavrin::ffi {

enum class Terminator : bool { None = false, Nul = true };

// Copies `bytes` (and a NUL after them with Terminator::Nul, counted in the
// size needed) into `buffer`.
Outcome copy_out(std::string_view bytes, void* buffer, size_t capacity, size_t* out_len, Terminator terminator);

}  // namespace tavrin::ffi
