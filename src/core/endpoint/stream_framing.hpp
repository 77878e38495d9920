// Stream framing: cutting SIP messages out of the bytes of a TCP or TLS
// connection by their Content-Length, with RFC 5626 CRLF keep-alives between
// messages (a CRLF CRLF is a ping, a lone CRLF a pong, and the first CRLF
// after a ping of ours its pong). A lone CRLF at the end of what arrived is
// held until the next bytes say which it is, so the outcome never depends
// on how reads split. Bare CRs and LFs between messages are skipped (and
// counted as dropped under strict line endings). Bytes are appended
// after the consumed prefix is dropped, the search for the end of a header
// block resumes where it stopped, a message whose body is still arriving is
// awaited by its known end, and the body of a message over the limit is
// skipped as it arrives instead of being buffered. The cost is linear in the
// bytes received, whatever the sizes of the reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/sip/framing_error.hpp"
#include "core/sip/parser.hpp"
#include "core/sip/raw_message.hpp"

namespace tavrin::endpoint {

struct StreamFraming {
  std::string buffer;
  size_t consumed = 0;
  size_t scan = 0;                        // where the header-end search resumes
  std::optional<size_t> header_end;       // end of the current header block, once found
  uint64_t skip = 0;                      // bytes of an oversized message still to discard
  std::optional<size_t> awaiting;         // end of a message whose body is still arriving
  uint64_t pings = 0;
  uint64_t pongs = 0;
  bool held_crlf = false;
  // A ping of ours went out: the next CRLF is its pong.
  bool expecting_pong = false;
  // Bare CRs and LFs between messages dropped under strict line endings.
  uint64_t stray_dropped = 0;
  sip::ParseLimits limits;

  explicit StreamFraming(const sip::ParseLimits& configured) : limits(configured) {}

  // Discards what `skip` still claims, drops the consumed prefix and appends the rest.
  void append(std::string_view bytes);
  size_t unconsumed() const { return buffer.size() - consumed; }
  void expect_pong() {
    held_crlf = false;
    expecting_pong = true;
  }
  // Bodies announced beyond this many bytes end the flow instead of being skipped.
  uint64_t skip_bound() const { return uint64_t{limits.max_message_bytes} * 16; }
  // The guard against an unbounded header block: when more than the message
  // limit is buffered, the header block must end within the limit.
  std::optional<sip::FramingError> check_size();
};

// One result of split_stream_message.
namespace framing {
struct Message {
  sip::RawMessage message;
};
// A message that could be delimited but not parsed; `bytes` are what was
// buffered of it (the whole message, or the part of an oversized one).
struct Answerable {
  sip::FramingError error;
  std::string bytes;
};
struct NeedMore {};
struct Unrecoverable {
  sip::FramingError error;
};
}  // namespace framing

using SplitResult = std::variant<framing::Message, framing::Answerable, framing::NeedMore, framing::Unrecoverable>;

// Cuts the next message (or the next verdict) from the buffered bytes.
SplitResult split_stream_message(StreamFraming& state, sip::LineEndings line_endings,
                                 std::vector<sip::HeaderField>& scratch);

}  // namespace tavrin::endpoint
