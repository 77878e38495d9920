// CodecKind: the media layer's own numbering of the codecs this library
// carries. It differs from the interface's TavrinCodec numbering (which puts
// opus at 4 and G729 at 5); the C boundary maps one to the other.
#pragma once

#include <cstdint>

namespace tavrin::media {

enum class CodecKind : uint8_t {
  Pcmu = 0,
  Pcma = 1,
  G722 = 2,
  G729 = 3,
  Opus = 4,
  L16_8000 = 5,
  L16_16000 = 6,
};

}  // namespace tavrin::media
