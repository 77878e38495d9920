// EngineError: the stack engine's error. Signalling wraps the user agent's
// error; every other variant is the engine's own. The C interface maps the
// variant to a status and carries the display sentence into the last-error
// text. The constructors in engine_errors.hpp write the sentences and the
// debug texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ua/agent_error.hpp"

namespace tavrin::sdp {
enum class SdpErrorKind : uint8_t;
}

namespace tavrin::engine {

enum class EngineErrorKind : uint8_t {
  UnsupportedCodec,
  NoCodecs,
  BadFrameLength,
  UnknownPayload,
  NoPayloadType,
  Description,
  NoCommonCodec,
  StreamRefused,
  NoDescription,
  NoSuchCall,
  NoDtlsSrtp,
  DtlsIdentity,
  DtlsRole,
  DtlsFingerprint,
  DtlsHandshake,
  DtlsClosed,
  DtlsProfile,
  DtlsNeedsRtcpMux,
  DtlsFingerprintChanged,
  KeyingChanged,
  DtlsRoleChanged,
  Ice,
  IceRequired,
  IceNeedsRtcpMux,
  IcePathLost,
  NoIce,
  MovesWithIce,
  SrtpRequired,
  KeysWouldTravelInClear,
  NoSrtpSuite,
  UnusableKeying,
  Codec,
  PacketTooLong,
  RenderDelayTooLong,
  DigitTooShort,
  DigitTooLong,
  TooManyDigits,
  UnknownDigit,
  Recording,
  NotRecording,
  AlreadyRecording,
  RecordingRate,
  ApplicationRate,
  RecordingBitrate,
  ConsentTone,
  Signalling,
  SameCall,
  AlreadyJoined,
  NotJoined,
  JoinIncompatible,
  ConferenceFull,
  ConferenceIncompatible,
  InConference,
  NotInConference,
  ConferenceStereo,
  LocalFrame,
  NoText,
  TextBufferFull,
  // A part of the library asked for that this build does not have yet.
  NotBuilt,
};

inline constexpr size_t kEngineErrorVariants = 59;

// The variant's name as its debug text writes it ("NoCodecs").
std::string_view engine_error_name(EngineErrorKind kind);

struct EngineError {
  EngineErrorKind kind;
  // The display sentence; for Signalling, "user agent: " and the agent
  // error's sentence.
  std::string sentence;
  // For Signalling: the user agent's error.
  std::optional<ua::AgentError> signalling = std::nullopt;
  // For Description: the kind of the SDP error inside.
  std::optional<sdp::SdpErrorKind> description = std::nullopt;
  // The debug text of what the variant holds, written after its name
  // ("(NoSuchAccount)", " { need: 1400, got: 1200 }"); empty for a variant
  // without fields.
  std::string fields = {};

  // The display sentence.
  const std::string& text() const { return sentence; }
  // The variant's name, then its fields: "Signalling(NoSuchAccount)".
  std::string debug_text() const;
  friend bool operator==(const EngineError&, const EngineError&) = default;
};

}  // namespace tavrin::engine
