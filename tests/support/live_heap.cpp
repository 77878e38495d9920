// The live heap count, from whichever allocator the program runs on.
#include "support/live_heap.hpp"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's count of live heap bytes (its runtime's interface; GCC
// ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tavrin::test {

uint64_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace tavrin::test
