// The one table between the media layer's CodecKind and the interface's
// TavrinCodec numbers, used wherever a codec leaves the library: the two
// numberings differ (internally G729 is 3 and opus 4; at the interface opus is
// 4 and G729 5).
#pragma once

#include <cstdint>

#include "media/codec_kind.hpp"
#include "tavrin.h"

namespace tavrin::ffi {

constexpr uint32_t to_tavrin_codec(media::CodecKind codec) {
  switch (codec) {
    case media::CodecKind::Pcmu: return TAVRIN_CODEC_PCMU;
    case media::CodecKind::Pcma: return TAVRIN_CODEC_PCMA;
    case media::CodecKind::G722: return TAVRIN_CODEC_G722;
    case media::CodecKind::G729: return TAVRIN_CODEC_G729;
    case media::CodecKind::Opus: return TAVRIN_CODEC_OPUS;
    case media::CodecKind::L16_8000: return TAVRIN_CODEC_L16_8000;
    case media::CodecKind::L16_16000: return TAVRIN_CODEC_L16_16000;
  }
  return TAVRIN_CODEC_UNKNOWN;
}

}  // namespace tavrin::ffi
