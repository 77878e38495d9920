// CodecKind: the media layer's own numbering of the codecs this library
// carries. It differs from the interface's TavrinCodec numbering (which puts
// opus at 4 and G729 at 5); the C boundary maps one to the other.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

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

// The codec's display text, its name at the interface: "PCMU", "PCMA",
// "G722", "G729", "opus", "L16/8000", "L16/16000"; "unknown" for a value
// outside the enumeration.
constexpr std::string_view codec_kind_text(CodecKind codec) {
  constexpr std::array<std::string_view, 7> kTexts = {"PCMU", "PCMA",     "G722",     "G729",
                                                      "opus", "L16/8000", "L16/16000"};
  const auto index = static_cast<size_t>(codec);
  return index < kTexts.size() ? kTexts[index] : std::string_view("unknown");
}

}  // namespace tavrin::media
