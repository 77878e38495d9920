// The echo reference ring and the processor slot.
#include "engine/session/frame_processor.hpp"

#include <algorithm>

namespace tavrin::engine {

void EchoReference::write(std::span<const int16_t> played) {
  for (int16_t sample : played) {
    ring_[head_] = sample;
    head_ = (head_ + 1) % ring_.size();
  }
  written_ = std::min<uint64_t>(written_ + played.size(), ring_.size());
}

void EchoReference::reference(std::span<int16_t> far, uint64_t delay) const {
  const uint64_t n = far.size();
  const uint64_t length = ring_.size();
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t back = (n - i) + delay;
    far[i] = back > written_ ? int16_t{0} : ring_[(length + head_ - back % length) % length];
  }
}

void EchoReference::clear() {
  std::fill(ring_.begin(), ring_.end(), int16_t{0});
  head_ = 0;
  written_ = 0;
}

ProcessorSlot processor_slot(std::unique_ptr<FrameProcessor> processor, uint32_t decode_rate, size_t frame_samples,
                             uint64_t render_delay) {
  return ProcessorSlot{.processor = std::move(processor),
                       .history = EchoReference(2 * frame_samples + decode_rate / 2),
                       .render_delay = render_delay,
                       .near = std::vector<int16_t>(frame_samples),
                       .far = std::vector<int16_t>(frame_samples)};
}

}  // namespace tavrin::engine
