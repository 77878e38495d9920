// Counts heap allocations made through the global operator new, per thread,
// so tests can show that a path allocates nothing. A test program that calls
// allocations_on_this_thread() links the counting operator new with it.
#pragma once

#include <cstddef>

namespace tavrin::test {

// Allocations made by this thread since it started.
size_t allocations_on_this_thread();

// Fault injection for exception-safety tests: after `allowed` more
// allocations on this thread, every later one throws std::bad_alloc, until
// allow_allocations().
void fail_allocations_after(size_t allowed);
void allow_allocations();

}  // namespace tavrin::test
