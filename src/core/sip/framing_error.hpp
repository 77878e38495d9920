// FramingError: why bytes could not be read as a SIP message, with the byte
// offset or limit that the refusal names.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin::sip {

struct FramingError {
  enum Kind : uint8_t {
    Empty = 0,               // "empty message"
    MalformedStartLine = 1,  // "malformed start line at {offset}"
    MalformedHeaderLine = 2, // "malformed header line at {offset}"
    Unterminated = 3,        // "headers are not terminated by an empty line"
    BodyTruncated = 4,       // "Content-Length says {declared}, {available} available"
    ConflictingLength = 5,   // "Content-Length given as both {first} and {second}"
    ValueTooLong = 6,        // "header value at {offset} exceeds {limit} bytes"
    TooManyHeaders = 7,      // "more than {limit} headers"
    TooLarge = 8,            // "message exceeds {limit} bytes"
    NoContentLength = 9,     // "no Content-Length on a stream transport" (stream framing only)
  };

  Kind kind = Empty;
  // The offset (of the line), the declared or first length, or the limit.
  uint32_t first = 0;
  // The available bytes, the second length, or the limit of ValueTooLong.
  uint32_t second = 0;

  static constexpr FramingError empty() { return {Empty, 0, 0}; }
  static constexpr FramingError malformed_start_line(uint32_t offset) { return {MalformedStartLine, offset, 0}; }
  static constexpr FramingError malformed_header_line(uint32_t offset) { return {MalformedHeaderLine, offset, 0}; }
  static constexpr FramingError unterminated() { return {Unterminated, 0, 0}; }
  static constexpr FramingError body_truncated(uint32_t declared, uint32_t available) {
    return {BodyTruncated, declared, available};
  }
  static constexpr FramingError conflicting_length(uint32_t first, uint32_t second) {
    return {ConflictingLength, first, second};
  }
  static constexpr FramingError value_too_long(uint32_t offset, uint32_t limit) { return {ValueTooLong, offset, limit}; }
  static constexpr FramingError too_many_headers(uint16_t limit) { return {TooManyHeaders, limit, 0}; }
  static constexpr FramingError too_large(uint32_t limit) { return {TooLarge, limit, 0}; }
  static constexpr FramingError no_content_length() { return {NoContentLength, 0, 0}; }

  // The sentence of this refusal, numbers in decimal.
  std::string text() const;

  friend constexpr bool operator==(const FramingError&, const FramingError&) = default;
};

}  // namespace tavrin::sip
