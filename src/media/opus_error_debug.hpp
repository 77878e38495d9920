// The debug text of OpusCodecError: `UnsupportedFrame { micros: 7000 }`,
// `FrameLength { expected: 960, supplied: 480 }`, `InvalidPacket`.
#pragma once

#include <string>

namespace tavrin::media {

struct OpusCodecError;
void debug_append(std::string& out, const OpusCodecError& error);

}  // namespace tavrin::media
