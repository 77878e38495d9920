// The error values of the RTP and RTCP wire code: writing RTP (RtpError),
// reading RTP (RtpParseError), writing RTCP (RtcpError), reading and validating
// RTCP (RtcpParseError) and the reduced-size check (ReducedSizeError).
//
// Each is a small plain value (a kind and the numbers it names) so that the
// per-packet paths never allocate; message() builds the display sentence only
// when someone asks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rtp/srtp/srtp_error.hpp"

namespace tavrin::rtp {

enum class RtpErrorKind : uint8_t {
  BufferTooSmall,       // needed, capacity
  PayloadTypeTooLarge,  // value
  TooManyCsrcs,         // value: the count
  BadExtensionLength,   // value: the length in bytes
  VolumeTooLarge,       // value: the telephone-event volume
  AwaitingKeys,         // SRTP was agreed and its keys have not come yet
  Srtp,                 // srtp: protection refused the packet
};

struct RtpError {
  RtpErrorKind kind;
  size_t needed = 0;
  size_t capacity = 0;
  size_t value = 0;
  srtp::SrtpError srtp{srtp::SrtpErrorKind::BadLength};

  std::string message() const;
  friend bool operator==(const RtpError&, const RtpError&) = default;
};

enum class RtpParseErrorKind : uint8_t {
  Truncated,         // first: the datagram length
  BadVersion,        // first: the version
  CsrcOverrun,       // first: the CSRC bytes the header announces
  ExtensionOverrun,  // first: the extension bytes needed (its 4-byte header included)
  BadPadding,        // first: the padding count, second: the bytes left for payload and padding
};

struct RtpParseError {
  RtpParseErrorKind kind;
  size_t first = 0;
  size_t second = 0;

  std::string message() const;
  friend bool operator==(const RtpParseError&, const RtpParseError&) = default;
};

enum class RtcpErrorKind : uint8_t {
  BufferTooSmall,       // needed, capacity
  TooManyReportBlocks,  // value: the count
  TooManySdesChunks,    // value: the count
  TooManyByeSources,    // value: the count
  SdesItemTooLong,      // value: the text length
  ByeReasonTooLong,     // value: the reason length
  NoCname,
  NackBufferTooSmall,  // needed, capacity
  EmptyNack,
  NackTooLong,  // value: the number of entries
  AwaitingKeys,  // SRTP was agreed and its keys have not come yet
  Srtp,          // srtp: protection refused the packet
};

struct RtcpError {
  RtcpErrorKind kind;
  size_t needed = 0;
  size_t capacity = 0;
  size_t value = 0;
  srtp::SrtpError srtp{srtp::SrtpErrorKind::BadLength};

  std::string message() const;
  friend bool operator==(const RtcpError&, const RtcpError&) = default;
};

enum class RtcpParseErrorKind : uint8_t {
  Truncated,            // first: the length
  BadVersion,           // first: the version
  Overrun,              // first: the size needed, second: the size left
  FirstNotReport,       // first: the packet type
  PaddingNotLast,
  BadPadding,           // first: the count, second: the bytes left
  ReportBlocksOverrun,
  BadSdes,              // first: the chunk count
  ByeOverrun,
  ByeReasonOverrun,
  XrTruncated,
  XrBlockTruncated,
  XrBlockOverrun,
  LengthMismatch,       // first: the datagram length, second: the sum of packet lengths
  NoCname,
};

struct RtcpParseError {
  RtcpParseErrorKind kind;
  size_t first = 0;
  size_t second = 0;

  std::string message() const;
  friend bool operator==(const RtcpParseError&, const RtcpParseError&) = default;
};

enum class ReducedSizeErrorKind : uint8_t {
  Truncated,       // first: the length
  BadVersion,      // first: the version
  Overrun,         // first: the size needed, second: the size left
  Compound,        // compound: why the regular compound was refused
  NotAgreed,
  PaddingNotLast,
  BadPadding,      // first: the count, second: the bytes left
  FeedbackTooShort,
  BadNackLength,
};

struct ReducedSizeError {
  ReducedSizeErrorKind kind;
  size_t first = 0;
  size_t second = 0;
  RtcpParseError compound{RtcpParseErrorKind::Truncated};

  std::string message() const;
  friend bool operator==(const ReducedSizeError&, const ReducedSizeError&) = default;
};

}  // namespace tavrin::rtp
