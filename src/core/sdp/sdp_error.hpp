// SdpError: the one error of session-description parsing, of building answers
// and of reading what an offer and its answer settled. Each kind carries the
// values its sentence needs; fmt() gives that sentence.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin::sdp {

enum class SdpErrorKind : uint8_t {
  NotUtf8 = 0,
  Empty = 1,
  NotTypeValue = 2,
  UnknownType = 3,
  OutOfOrder = 4,
  BadVersion = 5,
  MissingLine = 6,
  BadNumber = 7,
  MissingFields = 8,
  StreamCountMismatch = 9,
  NoOfferedFormat = 10,
  BodyTooLarge = 11,
  LineTooLong = 12,
  TooManyMedia = 13,
  TooManyAttributes = 14,
  TooManySectionAttributes = 15,
  TooManyFormats = 16,
  NoSuchStream = 17,
  StreamCountDiffers = 18,
  NoConnectionAddress = 19,
  NoCodec = 20,
  UnofferedKeys = 21,
  SecuredWithoutKeys = 22,
  KeyReused = 23,
};

struct SdpError {
  SdpErrorKind kind = SdpErrorKind::Empty;
  // The kind's values in the order its sentence names them: a line number, a
  // stream number, a limit, or two stream counts. Unused values are 0.
  uint32_t first = 0;
  uint32_t second = 0;
  // The type letter of UnknownType and OutOfOrder; the line type ('v', 'o',
  // 's' or 't') of MissingLine.
  char letter = 0;

  static SdpError not_utf8() { return {SdpErrorKind::NotUtf8}; }
  static SdpError empty() { return {SdpErrorKind::Empty}; }
  static SdpError not_type_value(uint32_t line) { return {SdpErrorKind::NotTypeValue, line}; }
  static SdpError unknown_type(char letter, uint32_t line) { return {SdpErrorKind::UnknownType, line, 0, letter}; }
  static SdpError out_of_order(char letter, uint32_t line) { return {SdpErrorKind::OutOfOrder, line, 0, letter}; }
  static SdpError bad_version() { return {SdpErrorKind::BadVersion}; }
  static SdpError missing_line(char type) { return {SdpErrorKind::MissingLine, 0, 0, type}; }
  static SdpError bad_number(uint32_t line) { return {SdpErrorKind::BadNumber, line}; }
  static SdpError missing_fields(uint32_t line) { return {SdpErrorKind::MissingFields, line}; }
  static SdpError stream_count_mismatch(uint32_t offered, uint32_t answered) {
    return {SdpErrorKind::StreamCountMismatch, offered, answered};
  }
  static SdpError no_offered_format(uint32_t stream) { return {SdpErrorKind::NoOfferedFormat, stream}; }
  static SdpError body_too_large(uint32_t limit) { return {SdpErrorKind::BodyTooLarge, limit}; }
  static SdpError line_too_long(uint32_t line, uint32_t limit) { return {SdpErrorKind::LineTooLong, line, limit}; }
  static SdpError too_many_media(uint16_t limit) { return {SdpErrorKind::TooManyMedia, limit}; }
  static SdpError too_many_attributes(uint16_t limit) { return {SdpErrorKind::TooManyAttributes, limit}; }
  static SdpError too_many_section_attributes(uint16_t limit) {
    return {SdpErrorKind::TooManySectionAttributes, limit};
  }
  static SdpError too_many_formats(uint16_t limit) { return {SdpErrorKind::TooManyFormats, limit}; }
  static SdpError no_such_stream(uint32_t stream) { return {SdpErrorKind::NoSuchStream, stream}; }
  static SdpError stream_count_differs(uint32_t ours, uint32_t theirs) {
    return {SdpErrorKind::StreamCountDiffers, ours, theirs};
  }
  static SdpError no_connection_address(uint32_t stream) { return {SdpErrorKind::NoConnectionAddress, stream}; }
  static SdpError no_codec(uint32_t stream) { return {SdpErrorKind::NoCodec, stream}; }
  static SdpError unoffered_keys(uint32_t stream) { return {SdpErrorKind::UnofferedKeys, stream}; }
  static SdpError secured_without_keys(uint32_t stream) { return {SdpErrorKind::SecuredWithoutKeys, stream}; }
  static SdpError key_reused(uint32_t stream) { return {SdpErrorKind::KeyReused, stream}; }

  // The display sentence, e.g. "unknown type letter 'X' on line 3".
  std::string fmt() const;

  friend bool operator==(const SdpError&, const SdpError&) = default;
};

}  // namespace tavrin::sdp
