// The in-place saturating sum of two streams.
#include "media/nway/mix_into.hpp"

#include <algorithm>

namespace tavrin::media::nway {

// Widens each pair of samples to 32 bits before adding, clamps the sum and tallies those the clamp
// changed; samples of into past the shorter length stay untouched.
MixClipping mix_into_saturating(std::span<int16_t> into, std::span<const int16_t> add) {
  MixClipping clipping;
  const size_t n = std::min(into.size(), add.size());
  for (size_t i = 0; i < n; ++i) {
    const int32_t sum = int32_t{into[i]} + add[i];
    const int32_t limited = std::clamp<int32_t>(sum, -32768, 32767);
    if (limited != sum) {
      ++clipping.clipped;
      // Magnitude before the clamp: -32768 + -32768 records 65536.
      clipping.largest = std::max(clipping.largest, static_cast<uint32_t>(sum < 0 ? -sum : sum));
    }
    into[i] = static_cast<int16_t>(limited);
  }
  return clipping;
}

}  // namespace tavrin::media::nway
