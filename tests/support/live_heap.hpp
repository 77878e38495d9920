// The bytes the heap holds for the program right now, so that a test can
// show memory coming back after a storm: the sanitizer's own count under
// AddressSanitizer (whose allocator glibc's statistics do not see), glibc's
// statistics otherwise.
#pragma once

#include <cstdint>

namespace tavrin::test {

uint64_t live_heap_bytes();

}  // namespace tavrin::test
