// The limiter's envelope, gain and knee.
#include "media/nway/limiter.hpp"

#include <algorithm>

namespace tavrin::media::nway {
namespace {

// product / divisor truncated toward zero, for |product| < 2^55 and a divisor
// of 1 to 2^63: the quotient of doubles (both exact here) is within one of
// the true one, and one integer step each way settles it. A 64-bit integer
// division per sample is several times slower.
int64_t scale_down(int64_t product, uint64_t divisor) {
  const uint64_t magnitude = static_cast<uint64_t>(product < 0 ? -product : product);
  auto quotient = static_cast<uint64_t>(static_cast<double>(magnitude) / static_cast<double>(divisor));
  if (quotient * divisor > magnitude) --quotient;
  if ((quotient + 1) * divisor <= magnitude) ++quotient;
  const auto signed_quotient = static_cast<int64_t>(quotient);
  return product < 0 ? -signed_quotient : signed_quotient;
}

}  // namespace

int16_t Limiter::process(int32_t sample) {
  const uint32_t magnitude = sample < 0 ? 0u - static_cast<uint32_t>(sample) : static_cast<uint32_t>(sample);
  const uint64_t target = uint64_t{magnitude} * 256;
  if (envelope_ < target) {
    envelope_ += (target - envelope_ + 47) / 48;
  } else {
    envelope_ -= (envelope_ - target) / 3840;
  }
  // Below the ceiling and the knee a sample passes as it is.
  if (envelope_ <= kCeiling && magnitude < 24577) return static_cast<int16_t>(sample);
  int64_t x = sample;
  if (envelope_ > kCeiling) x = scale_down(x * static_cast<int64_t>(kCeiling), envelope_);
  const uint64_t m = static_cast<uint64_t>(x < 0 ? -x : x);
  if (m >= 24577) {
    const auto bent = static_cast<int64_t>(24576 + (8191 * (m - 24576)) / (m - 16385));
    x = x < 0 ? -bent : bent;
  }
  return static_cast<int16_t>(std::clamp<int64_t>(x, -32768, 32767));
}

}  // namespace tavrin::media::nway
