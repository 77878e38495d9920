// Counts heap allocations made through the global operator new, per thread,
// so tests can show that a path allocates nothing. A test program that calls
// allocations_on_this_thread() links the counting operator new with it.
#pragma once

#include <cstddef>

namespace tavrin::test {

// Allocations made by this thread since it started.
size_t allocations_on_this_thread();

}  // namespace tavrin::test
