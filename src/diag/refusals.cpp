// RecentRefusals.
#include "diag/refusals.hpp"

namespace tavrin::diag {

void RecentRefusals::push(uint64_t now_ms, uint32_t status, std::string text) {
  if (entries_.size() == kCapacity) entries_.pop_front();
  entries_.push_back(RefusalEntry{now_ms, status, std::move(text)});
}

}  // namespace tavrin::diag
