// An application's frame processor (echo canceller, noise suppressor) in a
// call's capture path: FrameProcessor is what the application gives,
// EchoReference the ring of what was played to the loudspeaker, and
// ProcessorSlot the processor with its one-frame near-end and far-end buffers.
// The far-end reference of a captured frame is the played audio that lies
// render_delay samples before it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tavrin::engine {

class FrameProcessor {
 public:
  virtual ~FrameProcessor() = default;
  // Replaces the near-end frame in place; `far` is the echo reference of the
  // same length, or empty while none is known.
  virtual void process(std::span<int16_t> near, std::span<const int16_t> far) = 0;
  virtual void reset() = 0;
};

class EchoReference {
 public:
  // A ring of `length` samples (at least 1).
  explicit EchoReference(size_t length) : ring_(length < 1 ? 1 : length) {}

  // Appends the played samples (the oldest fall out).
  void write(std::span<const int16_t> played);
  // Fills far[i] with the sample (n - i) + delay before the write position,
  // 0 where the ring does not reach back so far (n = far.size()).
  void reference(std::span<int16_t> far, uint64_t delay) const;
  // Forgets everything played: zeros throughout, nothing written.
  void clear();

  uint64_t written() const { return written_; }
  size_t length() const { return ring_.size(); }

 private:
  std::vector<int16_t> ring_;
  size_t head_ = 0;
  uint64_t written_ = 0;
};

struct ProcessorSlot {
  std::unique_ptr<FrameProcessor> processor;
  EchoReference history;
  uint64_t render_delay = 0;
  std::vector<int16_t> near;
  std::vector<int16_t> far;
};

// A slot with buffers of frame_samples and a ring of two frames plus half a
// second at decode_rate, empty.
ProcessorSlot processor_slot(std::unique_ptr<FrameProcessor> processor, uint32_t decode_rate, size_t frame_samples,
                             uint64_t render_delay);

}  // namespace tavrin::engine
