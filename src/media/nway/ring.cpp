// The sample ring.
#include "media/nway/ring.hpp"

#include <algorithm>

namespace tavrin::media::nway {
namespace {

// a mod capacity for a below 2 x capacity, without a division.
size_t wrapped(size_t a, size_t capacity) { return a >= capacity ? a - capacity : a; }

}  // namespace

void SampleRing::push(std::span<const int16_t> samples) {
  const size_t capacity = samples_.size();
  if (capacity == 0) return;
  // Only the last capacity samples could survive. Trimming first keeps overflow at or below fill_,
  // so read_ + overflow stays below twice the capacity, which wrapped() needs.
  if (samples.size() > capacity) samples = samples.last(capacity);
  // With capacity 8, fill_ 6 and 5 new samples, overflow is 3: read_ moves past the 3 oldest,
  // fill_ drops to 3, and the copy brings it to 8.
  const size_t overflow = fill_ + samples.size() > capacity ? fill_ + samples.size() - capacity : 0;
  read_ = wrapped(read_ + overflow, capacity);
  fill_ -= overflow;
  size_t write = wrapped(read_ + fill_, capacity);
  while (!samples.empty()) {
    const size_t run = std::min(samples.size(), capacity - write);
    std::copy_n(samples.begin(), run, samples_.begin() + static_cast<std::ptrdiff_t>(write));
    samples = samples.subspan(run);
    fill_ += run;
    write = wrapped(write + run, capacity);
  }
}

size_t SampleRing::pop(std::span<int16_t> out) {
  const size_t capacity = samples_.size();
  const size_t count = std::min(out.size(), fill_);
  size_t copied = 0;
  // Two runs at most: up to the end of the storage, then from its start. An empty ring gives count
  // 0 and copies nothing.
  while (copied < count) {
    const size_t run = std::min(count - copied, capacity - read_);
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(read_), run, out.begin() + static_cast<std::ptrdiff_t>(copied));
    copied += run;
    read_ = wrapped(read_ + run, capacity);
  }
  fill_ -= count;
  return count;
}

}  // namespace tavrin::media::nway
