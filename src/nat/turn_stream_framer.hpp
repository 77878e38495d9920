// StreamFramer: cuts the byte stream of a TCP or TLS connection to a TURN
// server into its messages: STUN messages (20 bytes of header plus their
// length) and ChannelData (4 bytes plus the data, padded to a multiple of 4
// on a stream). A stream that starts anything else, or a STUN length that is
// not a multiple of 4, has lost its framing for good: the failure is kept and
// answered again on every later call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrin::nat {

struct TurnFramingError {
  enum class Kind : uint8_t {
    BadFirstByte,             // value: the byte
    LengthNotMultipleOfFour,  // value: the STUN length field
  };
  Kind kind = Kind::BadFirstByte;
  uint32_t value = 0;

  // "a frame starting with 0x16", "length 6 is not a multiple of four"
  std::string text() const;
  friend bool operator==(const TurnFramingError&, const TurnFramingError&) = default;
};

// One message cut from the stream (without ChannelData padding), a view
// into the framer's buffer valid until the next append; none: more bytes
// are needed.
using StreamFrameResult = std::expected<std::optional<std::span<const uint8_t>>, TurnFramingError>;

class StreamFramer {
 public:
  // Drops the bytes already taken from the front, then appends. Ignored
  // after a failure.
  void push(std::span<const uint8_t> bytes);
  StreamFrameResult next_frame();
  // As next_frame, but the frame stays in the buffer until take_frame.
  StreamFrameResult peek_frame();
  // Takes the frame the last peek_frame found.
  void take_frame() noexcept;

  bool failed() const { return failure_.has_value(); }
  // Bytes held and not yet taken.
  size_t pending() const { return buffer_.size() - taken_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t taken_ = 0;
  size_t peeked_ = 0;  // the padded size of the frame peek_frame found
  std::optional<TurnFramingError> failure_;
};

}  // namespace tavrin::nat
