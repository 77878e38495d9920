// opus_packet_has_fec: finds the first frame of a packet by its table-of-
// contents byte and frame-count code, then reads the SILK header flags (voice
// activity per SILK frame, then the redundancy flag, per channel) with the
// Opus range decoder.
#include "media/opus_packet.hpp"

#include <cstddef>
#include <optional>

namespace tavrin::media {
namespace {

// The Opus range decoder, as far as equiprobable flags need it.
class RangeDecoder {
 public:
  explicit RangeDecoder(std::span<const uint8_t> frame) : frame_(frame) {
    const uint32_t first = next_byte();
    leftover_ = first;
    range_ = 128;
    value_ = 127 - (first >> 1);
    normalise();
  }

  // One flag coded with probability one half.
  bool flag() {
    const uint32_t half = range_ >> 1;
    const bool one = value_ < half;
    if (!one) value_ -= half;
    range_ = one ? half : range_ - half;
    normalise();
    return one;
  }

 private:
  uint32_t next_byte() { return at_ < frame_.size() ? frame_[at_++] : 0; }

  void normalise() {
    while (range_ <= (uint32_t{1} << 23)) {
      range_ <<= 8;
      const uint32_t byte = next_byte();
      const uint32_t symbol = ((leftover_ << 8) | byte) >> 1;
      leftover_ = byte;
      value_ = ((value_ << 8) + (255 - (symbol & 255))) & 0x7FFFFFFF;
    }
  }

  std::span<const uint8_t> frame_;
  size_t at_ = 0;
  uint32_t leftover_ = 0;
  uint32_t range_ = 0;
  uint32_t value_ = 0;
};

// A frame length coded in one byte (below 252) or two.
std::optional<size_t> read_length(std::span<const uint8_t> bytes, size_t& at) {
  if (at >= bytes.size()) return std::nullopt;
  const size_t first = bytes[at++];
  if (first < 252) return first;
  if (at >= bytes.size()) return std::nullopt;
  return first + 4 * size_t{bytes[at++]};
}

// The bytes of the packet's first Opus frame, or nothing when the packet's
// framing cannot be read.
std::optional<std::span<const uint8_t>> first_frame(std::span<const uint8_t> packet) {
  size_t at = 1;
  size_t end = packet.size();
  size_t length = 0;
  switch (packet[0] & 3) {
    case 0:
      length = end - at;
      break;
    case 1:
      length = (end - at) / 2;
      break;
    case 2: {
      const auto coded = read_length(packet, at);
      if (!coded || end - at < *coded) return std::nullopt;
      length = *coded;
      break;
    }
    default: {
      if (at >= end) return std::nullopt;
      const uint8_t count_byte = packet[at++];
      const size_t frames = count_byte & 0x3F;
      if (frames == 0) return std::nullopt;
      if ((count_byte & 0x40) != 0) {
        size_t padding = 0;
        for (;;) {
          if (at >= end) return std::nullopt;
          const uint8_t byte = packet[at++];
          padding += byte == 255 ? 254 : byte;
          if (byte != 255) break;
        }
        if (padding > end - at) return std::nullopt;
        end -= padding;
      }
      if ((count_byte & 0x80) == 0) {
        length = (end - at) / frames;
      } else if (frames >= 2) {
        std::optional<size_t> first_length;
        for (size_t i = 0; i + 1 < frames; ++i) {
          const auto coded = read_length(std::span(packet.data(), end), at);
          if (!coded) return std::nullopt;
          if (i == 0) first_length = coded;
        }
        length = *first_length;
      } else {
        length = end - at;
      }
      break;
    }
  }
  if (length > end - at) return std::nullopt;
  return packet.subspan(at, length);
}

}  // namespace

bool opus_packet_has_fec(std::span<const uint8_t> packet) {
  if (packet.empty()) return false;
  const uint8_t toc = packet[0];
  const unsigned config = toc >> 3;
  if (config >= 16) return false;  // CELT only: no SILK layer
  // SILK frames per Opus frame: hybrid has one; SILK-only has one for 10 and
  // 20 ms, two for 40 ms, three for 60 ms.
  constexpr unsigned kSilkFrames[4] = {1, 1, 2, 3};
  const unsigned silk_frames = config >= 12 ? 1 : kSilkFrames[config & 3];
  const unsigned channels = (toc & 0x04) != 0 ? 2 : 1;

  const auto frame = first_frame(packet);
  if (!frame || frame->empty()) return false;

  RangeDecoder decoder(*frame);
  for (unsigned channel = 0; channel < channels; ++channel) {
    for (unsigned i = 0; i < silk_frames; ++i) decoder.flag();  // voice activity
    if (decoder.flag()) return true;                           // redundancy present
  }
  return false;
}

}  // namespace tavrin::media
