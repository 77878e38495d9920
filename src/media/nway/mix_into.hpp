// mix_into_saturating: one 16-bit stream added into another in place, each
// sum limited to -32768..32767. Tones are laid over captured and played
// audio with it.
#pragma once

#include <cstdint>
#include <span>

#include "media/nway/mix_weighted.hpp"

namespace tavrin::media::nway {

// into[i] += add[i] for i below the shorter length; a limited sum counts as
// clipped and its magnitude competes for the largest.
MixClipping mix_into_saturating(std::span<int16_t> into, std::span<const int16_t> add);

}  // namespace tavrin::media::nway
