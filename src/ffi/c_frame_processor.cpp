// The C processor callback behind a call's frame processor.
#include "ffi/c_frame_processor.hpp"

#include <algorithm>

namespace tavrin::ffi {

void CFrameProcessor::process(std::span<int16_t> near, std::span<const int16_t> far) {
  const size_t n = near.size();
  if (out_.size() != n) out_.assign(n, 0);
  // A reference of another length is replaced whole, not padded: 160 captured samples with 80
  // played ones get 160 zeros. The zeros live in a member so that the span outlasts this block.
  if (far.size() != n) {
    silence_.assign(n, 0);
    far = silence_;
  }
  const tavrin_processor_frame_t frame{.size = sizeof(tavrin_processor_frame_t),
                                       .reset = 0,
                                       .near_end = near.data(),
                                       .near_end_len = n,
                                       .far_end = far.data(),
                                       .far_end_len = n,
                                       .out = out_.data(),
                                       .out_len = n};
  callback_(&frame, user_data_);
  // Copies the full length whatever the callback did; one that writes nothing repeats its previous
  // output.
  std::copy(out_.begin(), out_.end(), near.begin());
}

// The callback must look at `reset` before using any pointer, as all are null here. out_ is not
// cleared, so its contents survive a reset.
void CFrameProcessor::reset() {
  const tavrin_processor_frame_t frame{.size = sizeof(tavrin_processor_frame_t),
                                       .reset = 1,
                                       .near_end = nullptr,
                                       .near_end_len = 0,
                                       .far_end = nullptr,
                                       .far_end_len = 0,
                                       .out = nullptr,
                                       .out_len = 0};
  callback_(&frame, user_data_);
}

}  // namespace tavrin::ffi
