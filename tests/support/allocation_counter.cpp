// Replaces the global operator new of the test program that uses the counter
// with one that counts per thread and then allocates with malloc.
#include "support/allocation_counter.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
thread_local size_t allocation_count = 0;
thread_local size_t fail_from = SIZE_MAX;  // the count at which allocations start to fail

void* counted_allocate(std::size_t size) {
  if (allocation_count >= fail_from) throw std::bad_alloc();
  ++allocation_count;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

namespace tavrin::test {
size_t allocations_on_this_thread() { return allocation_count; }
void fail_allocations_after(size_t allowed) { fail_from = allocation_count + allowed; }
void allow_allocations() { fail_from = SIZE_MAX; }
}  // namespace tavrin::test

void* operator new(std::size_t size) { return counted_allocate(size); }
void* operator new[](std::size_t size) { return counted_allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms (std::stable_sort's scratch buffer, for one) must come
// from the same allocator as the plain delete that frees them.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++allocation_count;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  ++allocation_count;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
