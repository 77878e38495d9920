// The stack's queue of RTCP goodbyes.
#include "ffi/farewell_queue.hpp"

namespace tavrin::ffi {

// Keeps entries first in, first out: push evicts from the front before appending, pop takes from
// there, and neither locks, so callers must serialize them.
void FarewellQueue::push(FarewellEntry entry) {
  if (entries_.size() >= kFarewellQueueCapacity) {
    entries_.pop_front();
    if (dropped_ != UINT64_MAX) ++dropped_;
  }
  entries_.push_back(std::move(entry));
}

std::optional<FarewellEntry> FarewellQueue::pop() {
  if (entries_.empty()) return std::nullopt;
  FarewellEntry entry = std::move(entries_.front());
  entries_.pop_front();
  return entry;
}

}  // namespace tavrin::ffi
