// Counts heap allocations made through operator new on this thread, so tests
// can show that a steady-state path allocates nothing.
#pragma once

#include <cstddef>

namespace tavrin::media::codec_test {

// Allocations made by this thread since it started.
size_t allocations_on_this_thread();

}  // namespace tavrin::media::codec_test
