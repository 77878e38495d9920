// The transmit queue: two first-in first-out lanes merged by the order of
// their pushes, so that the bounded lane of stateless answers can lose its
// oldest entry without a walk of the other.
#include "core/endpoint/transmit_queue.hpp"

namespace tavrin::endpoint {

void TransmitQueue::push(Transmit transmit) { held_.push_back({next_sequence_++, std::move(transmit)}); }

void TransmitQueue::push_stateless(Transmit transmit) {
  if (stateless_.size() >= kStatelessLimit) {
    stateless_.pop_front();
    if (stateless_dropped_ != UINT64_MAX) ++stateless_dropped_;
  }
  stateless_.push_back({next_sequence_++, std::move(transmit)});
}

std::optional<Transmit> TransmitQueue::pop() {
  std::deque<Entry>* lane = nullptr;
  if (held_.empty()) {
    lane = &stateless_;
  } else if (stateless_.empty()) {
    lane = &held_;
  } else {
    lane = held_.front().sequence < stateless_.front().sequence ? &held_ : &stateless_;
  }
  if (lane->empty()) return std::nullopt;
  Transmit first = std::move(lane->front().transmit);
  lane->pop_front();
  return first;
}

}  // namespace tavrin::endpoint
