// Replaces the global operator new for this test program with one that counts
// per thread and then allocates with malloc.
#include "allocation_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local size_t allocation_count = 0;

void* counted_allocate(std::size_t size) {
  ++allocation_count;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

namespace tavrin::media::codec_test {
size_t allocations_on_this_thread() { return allocation_count; }
}  // namespace tavrin::media::codec_test

void* operator new(std::size_t size) { return counted_allocate(size); }
void* operator new[](std::size_t size) { return counted_allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
