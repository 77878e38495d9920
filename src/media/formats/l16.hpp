// L16: uncompressed signed 16-bit samples in network byte order (RFC 3551
// 4.5.11). The converters handle whole sample frames only and return the number
// of samples written; a channel count of zero converts nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrin::media {

// channels x min(bytes / (2 x channels), out / channels) samples.
size_t l16_decode(uint8_t channels, std::span<const uint8_t> payload, std::span<int16_t> out);
// channels x min(out bytes / (2 x channels), samples / channels) samples; the
// byte count written is twice the answer.
size_t l16_encode(uint8_t channels, std::span<const int16_t> samples, std::span<uint8_t> out);

}  // namespace tavrin::media
