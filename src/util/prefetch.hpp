// Asking the processor to start loading an object before it is read, so that
// the loads of several cold objects run side by side instead of one after
// another. Changes nothing the program sees.
#pragma once

#include <cstddef>

namespace tavrin::util {

// Every cache line of the `size` bytes at `start`.
inline void prefetch_bytes(const void* start, size_t size) {
  constexpr size_t kCacheLine = 64;
  const char* bytes = static_cast<const char*>(start);
  for (size_t at = 0; at < size; at += kCacheLine) __builtin_prefetch(bytes + at);
  // The last line, which the stride misses when the object does not start on a line.
  if (size != 0) __builtin_prefetch(bytes + size - 1);
}

}  // namespace tavrin::util
