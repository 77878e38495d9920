// The SIP message parser: finds the start line, the header fields and the
// body of a message in place, enforcing the caller's ParseLimits and
// line-ending rule, and refuses with a FramingError naming the offending
// offset or limit. Also the forgiving reader that recovers just enough of a
// malformed request (Via, From, To, Call-ID, CSeq) to answer it with 400.
//
// Nothing is allocated but the caller's reusable field list; every offset is
// computed in 64 bits and saturated to 32 before it is stored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/sip/framing_error.hpp"
#include "core/sip/message_parts.hpp"

namespace tavrin::sip {

struct ParseLimits {
  uint32_t max_message_bytes = 65535;  // the whole message, body included
  uint32_t max_value_bytes = 16384;    // one header value, after trimming
  uint16_t max_headers = 128;          // header fields in the message

  // 65535, 16384, 128: received messages and the header accessors.
  static constexpr ParseLimits defaults() { return {65535, 16384, 128}; }
  // 65535, 65535, 128: the re-read of a message the library built.
  static constexpr ParseLimits built_message() { return {65535, 65535, 128}; }
};

// Lenient: a line ends at LF, and one CR just before it belongs to the line
// ending. Strict: every line, the empty line after the headers included, must
// end in CR LF.
enum class LineEndings : uint8_t { Lenient, Strict };

// Where a parse found the start line's parts and the body.
struct MessageLayout {
  MessageKind kind;
  // The body: Content-Length bytes after the empty line, or everything after
  // it when there is no Content-Length. Bytes past a declared body stay
  // outside this span (stream framing cuts the next message there).
  Span body;
};

// Parses `bytes` as one SIP message. `fields` is emptied first and receives
// the header fields in wire order; after a refusal it may hold the fields read
// so far. Offsets in the result and in `fields` are relative to `bytes`.
std::expected<MessageLayout, FramingError> parse_message(std::string_view bytes, const ParseLimits& limits,
                                                         LineEndings line_endings,
                                                         std::vector<HeaderField>& fields);
// The same parse, which also notes the known kind of each of the first
// kinds.size() fields (known_kind_of_token of its name) in `kinds`, as it
// reads the name anyway.
std::expected<MessageLayout, FramingError> parse_message(std::string_view bytes, const ParseLimits& limits,
                                                         LineEndings line_endings,
                                                         std::vector<HeaderField>& fields,
                                                         std::span<uint8_t> kinds);

// Reads the start line occupying bytes [start, end) of `bytes` (its line
// ending excluded). A status line is "SIP/2.0 " and a status from 100 to 699,
// then nothing or one space and a reason; a request line is a method token,
// one space, a Request-URI with no space or tab that does not begin with "<",
// one space and "SIP/2.0". Anything else is MalformedStartLine at `start`.
std::expected<MessageKind, FramingError> parse_start_line(std::string_view bytes, uint32_t start, uint32_t end);

// The forgiving reader behind stateless 400 answers. Applies no length, value
// or line-ending limit; keeps only the Via, From, To, Call-ID and CSeq fields
// (full or compact names), passing over lines it cannot read. Gives nothing
// when the start line is not a request line, when a Via field holds a stray
// CR, or when more than `max_fields` fields would be kept. The body is empty,
// at the end of the last line read.
std::optional<MessageLayout> read_request_head_lenient(std::string_view bytes, uint16_t max_fields,
                                                       std::vector<HeaderField>& fields);

}  // namespace tavrin::sip
