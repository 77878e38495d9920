// Framing TURN messages on a byte stream.
#include "nat/turn_stream_framer.hpp"

namespace tavrin::nat {

// Cuts a received byte stream into TURN messages held in one buffer. push appends, peek_frame
// measures the frame at the front and remembers its padded size, and take_frame moves the taken
// offset past it; next_frame does both. The first framing error empties the buffer and is the
// answer from then on.
std::string TurnFramingError::text() const {
  if (kind == Kind::BadFirstByte) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "a frame starting with 0x";
    text += kHex[(value >> 4) & 0xF];
    text += kHex[value & 0xF];
    return text;
  }
  return "length " + std::to_string(value) + " is not a multiple of four";
}

void StreamFramer::push(std::span<const uint8_t> bytes) {
  if (failure_) return;
  if (taken_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(taken_));
    taken_ = 0;
  }
  // Forgets an earlier peek, whose view may point into moved storage; take_frame then does nothing
  // until the next peek.
  peeked_ = 0;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

StreamFrameResult StreamFramer::next_frame() {
  StreamFrameResult frame = peek_frame();
  if (frame && *frame) take_frame();
  return frame;
}

void StreamFramer::take_frame() noexcept {
  // Only the offset moves, so the view stays readable until push erases the bytes.
  taken_ += peeked_;
  peeked_ = 0;
}

StreamFrameResult StreamFramer::peek_frame() {
  peeked_ = 0;
  if (failure_) return std::unexpected(*failure_);
  const std::span<const uint8_t> rest = std::span<const uint8_t>(buffer_).subspan(taken_);
  if (rest.empty()) return std::nullopt;
  const uint8_t first = rest[0];
  size_t message = 0;
  size_t frame = 0;
  if (first <= 3) {
    if (rest.size() < 20) return std::nullopt;
    const uint32_t length = static_cast<uint32_t>(rest[2]) << 8 | rest[3];
    if (length % 4 != 0) failure_ = TurnFramingError{TurnFramingError::Kind::LengthNotMultipleOfFour, length};
    message = 20 + length;
    frame = message;
  } else if (first >= 0x40 && first <= 0x4F) {
    if (rest.size() < 4) return std::nullopt;
    message = 4 + (static_cast<size_t>(rest[2]) << 8 | rest[3]);
    // Rounds up to a multiple of four: 5 data bytes give message 9 and frame 12, and the padding
    // must arrive too.
    frame = (message + 3) & ~size_t{3};
  } else {
    failure_ = TurnFramingError{TurnFramingError::Kind::BadFirstByte, first};
  }
  if (failure_) {
    std::vector<uint8_t>().swap(buffer_);
    taken_ = 0;
    return std::unexpected(*failure_);
  }
  if (rest.size() < frame) return std::nullopt;
  peeked_ = frame;
  return rest.first(message);
}

}  // namespace tavrin::nat
