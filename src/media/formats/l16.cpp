// L16 byte-order conversion.
#include "media/formats/l16.hpp"

#include <algorithm>

namespace tavrin::media {

size_t l16_decode(uint8_t channels, std::span<const uint8_t> payload, std::span<int16_t> out) {
  if (channels == 0) return 0;
  const size_t frames = std::min(payload.size() / (2 * size_t{channels}), out.size() / channels);
  const size_t n = frames * channels;
  const uint8_t* in = payload.data();
  int16_t* dst = out.data();
  for (size_t i = 0; i < n; ++i) {
    dst[i] = static_cast<int16_t>(static_cast<uint16_t>((in[2 * i] << 8) | in[2 * i + 1]));
  }
  return n;
}

size_t l16_encode(uint8_t channels, std::span<const int16_t> samples, std::span<uint8_t> out) {
  if (channels == 0) return 0;
  const size_t frames = std::min(out.size() / (2 * size_t{channels}), samples.size() / channels);
  const size_t n = frames * channels;
  const int16_t* in = samples.data();
  uint8_t* dst = out.data();
  for (size_t i = 0; i < n; ++i) {
    const auto v = static_cast<uint16_t>(in[i]);
    dst[2 * i] = static_cast<uint8_t>(v >> 8);
    dst[2 * i + 1] = static_cast<uint8_t>(v);
  }
  return n;
}

}  // namespace tavrin::media
