// Counters of the media transport that stop at their largest value instead
// of wrapping: packet, loss, report and feedback counts fed by outside input.
#pragma once

#include <cstdint>
#include <limits>

namespace tavrin::rtp {

// counter + n, at most the largest uint64_t.
inline void add(uint64_t& counter, uint64_t n) {
  counter = counter > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : counter + n;
}

// counter + 1, at most the type's largest value.
template <typename T>
inline void increment(T& counter) {
  if (counter != std::numeric_limits<T>::max()) ++counter;
}

}  // namespace tavrin::rtp
