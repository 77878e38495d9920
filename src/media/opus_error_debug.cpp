// Debug text of OpusCodecError.
#include "media/opus_error_debug.hpp"

#include "media/opus_codec.hpp"
#include "util/debug_writer.hpp"

namespace tavrin::media {

void debug_append(std::string& out, const OpusCodecError& error) {
  using K = OpusCodecErrorKind;
  using util::DebugRecord;
  switch (error.kind) {
    case K::BadFrameDuration: DebugRecord(out, "UnsupportedFrame").field("micros", error.value).finish(); return;
    case K::BadBitrate:
      DebugRecord(out, "UnsupportedBitrate").field("bits_per_second", error.value).finish();
      return;
    case K::BadLossPercentage: DebugRecord(out, "UnsupportedLoss").field("percent", error.value).finish(); return;
    case K::FrameLength:
      DebugRecord(out, "FrameLength").field("expected", error.expected).field("supplied", error.value).finish();
      return;
    case K::BufferTooShort: DebugRecord(out, "BufferTooSmall").field("supplied", error.value).finish(); return;
    case K::InvalidPacket: out += "InvalidPacket"; return;
    case K::BadArgument: out += "Rejected"; return;
    case K::AllocationFailed: out += "OutOfMemory"; return;
    case K::InternalError: out += "Internal"; return;
  }
  out += "?";
}

}  // namespace tavrin::media
