// The weighted saturating sum of several streams.
#include "media/nway/mix_weighted.hpp"

#include <algorithm>
#include <limits>

namespace tavrin::media::nway {
namespace {

// Each output sample is built on its own: the inputs' samples are scaled by Q15 gains, where 32768
// is 1.0, summed in 64 bits, then clamped twice, and only the second clamp counts as clipping.
constexpr int32_t kUnity = 32768;

// gain * sample in Q15, rounded half away from zero.
int64_t scaled(int16_t sample, int32_t gain) {
  const int64_t product = int64_t{gain} * sample;
  // Shifting only non-negative values keeps halves symmetric: 16384 gives 1 and -16384 gives -1.
  return product >= 0 ? (product + 16384) >> 15 : -((16384 - product) >> 15);
}

int64_t add_saturating(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // Overflow needs operands of the same sign, so b alone picks the limit.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

}  // namespace

MixClipping mix_weighted(std::span<int16_t> out, std::span<const std::span<const int16_t>> inputs,
                         std::span<const int32_t> gains) {
  MixClipping clipping;
  for (size_t i = 0; i < out.size(); ++i) {
    int64_t sum = 0;
    for (size_t k = 0; k < inputs.size(); ++k) {
      // A stream that has ended adds nothing.
      if (i >= inputs[k].size()) continue;
      sum = add_saturating(sum, scaled(inputs[k][i], k < gains.size() ? gains[k] : kUnity));
    }
    // Bounds the recorded magnitude to 2^31, which fits uint32_t.
    const int64_t wide = std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(),
                                             std::numeric_limits<int32_t>::max());
    const int64_t narrow = std::clamp<int64_t>(wide, -32768, 32767);
    if (narrow != wide) {
      ++clipping.clipped;
      clipping.largest = std::max(clipping.largest, static_cast<uint32_t>(wide < 0 ? -wide : wide));
    }
    out[i] = static_cast<int16_t>(narrow);
  }
  return clipping;
}

}  // namespace tavrin::media::nway
