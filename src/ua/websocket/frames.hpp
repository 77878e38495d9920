// The RFC 6455 frame layer of the client end of a SIP-over-WebSocket
// connection: a writer that turns one payload into one masked, final frame,
// and a reader that takes the server's bytes and yields whole messages and
// control frames, with the protocol's rules and a message size limit.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::ua {

// The largest message the reader assembles.
inline constexpr uint64_t kWebSocketMessageLimit = 262144;

enum class WebSocketOpcode : uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10,
};

struct WebSocketError {
  enum class Kind : uint8_t {
    ReservedBits,
    ReservedOpcode,
    MaskedFrame,
    ControlFrame,
    FragmentOrder,
    LengthForm,
    TooLong,
    BadUtf8,
    CloseBody,
  };
  Kind kind = Kind::ReservedBits;
  uint8_t opcode = 0;  // ReservedOpcode only

  std::string text() const;
  // The status code of the close frame sent in answer.
  uint16_t close_code() const;
  friend bool operator==(const WebSocketError&, const WebSocketError&) = default;
};

struct WebSocketFrame {
  enum class Kind : uint8_t { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::vector<uint8_t> payload;        // Text (UTF-8), Binary, Ping, Pong
  std::optional<uint16_t> close_code;  // Close
  std::string close_reason;            // Close; empty without one
};

// An allocator whose default construction leaves a byte as it finds it, so
// that a vector of it grows by `resize` without first zero-filling bytes that
// are about to be overwritten.
template <class T>
struct UnfilledAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() = default;
  template <class U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* at) noexcept(noexcept(U())) {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    std::construct_at(at, std::forward<Args>(args)...);
  }
};

// A sender's reusable output buffer: appending a frame to it writes each
// payload byte once.
using WebSocketFrameBuffer = std::vector<uint8_t, UnfilledAllocator<uint8_t>>;

// One final frame: FIN, the opcode, the MASK bit with the shortest length
// form, the key and the payload XORed with it.
std::vector<uint8_t> write_websocket_frame(uint8_t opcode, std::span<const uint8_t> payload,
                                           std::array<uint8_t, 4> key);
// The same, appended to `out`.
void append_websocket_frame(std::vector<uint8_t>& out, uint8_t opcode,
                            std::span<const uint8_t> payload, std::array<uint8_t, 4> key);
void append_websocket_frame(WebSocketFrameBuffer& out, uint8_t opcode, std::span<const uint8_t> payload,
                            std::array<uint8_t, 4> key);

// XORs the bytes with the key, starting at key byte `phase`.
void mask_websocket_payload(std::span<uint8_t> bytes, std::array<uint8_t, 4> key, size_t phase = 0);

class WebSocketReader {
 public:
  // Appends received bytes; ignored once the reader has met an error.
  void append(std::span<const uint8_t> bytes);

  struct Result {
    enum class Kind : uint8_t { NeedMore, Frame, Error };
    Kind kind = Kind::NeedMore;
    WebSocketFrame frame;
    WebSocketError error;
  };
  // The next whole message or control frame; NeedMore when more bytes are
  // needed; the first error, again on every later call.
  Result read();

  size_t buffered() const { return buffer_.size() - consumed_; }

 private:
  Result fail(WebSocketError error);
  void compact();

  std::vector<uint8_t> buffer_;
  size_t consumed_ = 0;
  uint8_t message_kind_ = 0;  // 1 text, 0 binary
  std::optional<std::vector<uint8_t>> assembled_;
  std::optional<WebSocketError> error_;
};

}  // namespace tavrin::ua
