// CFrameProcessor: an application's C processor callback as a call's frame
// processor. Each captured frame reaches the callback with the audio played
// over the same span (the echo reference) and a buffer for its replacement;
// what the callback leaves in that buffer replaces the frame. A reset reaches
// it as a frame with `reset` set and no buffers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/session/frame_processor.hpp"
#include "tavrin.h"

namespace tavrin::ffi {

class CFrameProcessor final : public engine::FrameProcessor {
 public:
  // `user_data` is passed back untouched; the library never reads or frees it.
  CFrameProcessor(tavrin_processor_callback_t callback, void* user_data) : callback_(callback), user_data_(user_data) {}

  // The output buffer keeps what the callback left in it from one frame to
  // the next, and starts as zeros whenever the frame length changes.
  void process(std::span<int16_t> near, std::span<const int16_t> far) override;
  void reset() override;

 private:
  tavrin_processor_callback_t callback_;
  void* user_data_;
  std::vector<int16_t> out_;
  // The reference handed over when the session has none of the frame's length.
  std::vector<int16_t> silence_;
};

}  // namespace tavrin::ffi
