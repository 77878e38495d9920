// What a call's media session makes of what it receives and plays:
// MediaInput (the outcome of a received datagram, read as a number by the
// engine and the exported function), IceInput (what the session's ICE arm
// made of one), the outcome of bytes from the TURN server's stream, and
// PlaybackKind (what one played frame holds).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::engine {

enum class MediaInput : uint8_t {
  // Refusals of the RTP stream, passed on.
  Malformed = 0,
  UnexpectedPayloadType = 1,
  WrongSource = 2,  // also DTLS from elsewhere or without an association, and what ICE did not take
  ForeignSsrc = 3,
  Probation = 4,
  SequenceJump = 5,
  Duplicate = 6,
  Late = 7,
  SrtpFailed = 8,
  // Taken.
  Accepted = 10,
  RtcpRead = 12,
  RtcpBye = 13,
  RtcpRefused = 14,
  DtlsTaken = 15,
  StunTaken = 16,
  AwaitingKeys = 17,
};

// The engine counts a datagram as taken from 10 on, except a refused RTCP.
constexpr bool media_input_taken(MediaInput input) {
  return static_cast<uint8_t>(input) >= 10 && input != MediaInput::RtcpRefused;
}

struct IceInput {
  enum class Kind : uint8_t { Media, Consumed, NotForIce };
  Kind kind = Kind::NotForIce;
  // Media: the bytes start..end of the datagram are media for the session.
  size_t start = 0;
  size_t end = 0;
};

// Bytes of the TCP or TLS connection to the call's TURN server.
enum class RelayStreamOutcome : uint8_t {
  NotTaken,      // no relay of the session's for them
  Frame,         // a peer datagram was completed into the output
  Nothing,       // more bytes are needed
  FramingError,  // the stream cannot be read on; the relay treats it as lost
};

enum class PlaybackKind : uint8_t { Decoded = 0, Concealed = 1, NoiseFilled = 2, Silence = 3 };

}  // namespace tavrin::engine
