// mix_weighted: several 16-bit streams summed into one, each scaled by its
// own Q15 gain (32768 = unity), with the sum limited to the 16-bit range.
// Joined calls and mono recordings are mixed with it.
#pragma once

#include <cstdint>
#include <span>

namespace tavrin::media::nway {

// What limiting the sum to 16 bits cost: how many output samples were
// limited, and the largest magnitude one of them had before (limited to the
// signed 32-bit range first).
struct MixClipping {
  uint64_t clipped = 0;
  uint32_t largest = 0;
  friend bool operator==(const MixClipping&, const MixClipping&) = default;
};

// out[i] = the sum over the inputs of round(input[i] * gain / 32768), with a
// sample past an input's end counting as 0 and a missing gain (the list is
// empty or shorter than the inputs) as 32768. Each product rounds half away
// from zero; the sum is kept in 64 bits (saturating), limited to the signed
// 32-bit range and then to -32768..32767. With no inputs `out` is all zeros.
MixClipping mix_weighted(std::span<int16_t> out, std::span<const std::span<const int16_t>> inputs,
                         std::span<const int32_t> gains = {});

}  // namespace tavrin::media::nway
