// agent_error_status and engine_error_status.
#include "ffi/error_status.hpp"

#include "engine/engine_error.hpp"
#include "ua/agent_error.hpp"

namespace tavrin::ffi {

using engine::EngineErrorKind;
using ua::AgentErrorKind;
using ua::SendErrorKind;
using S = TavrinStatus;

TavrinStatus agent_error_code(const ua::AgentError& error) {
  switch (error.kind) {
    case AgentErrorKind::NoSuchAccount:
    case AgentErrorKind::NoSuchCall:
    case AgentErrorKind::NoSuchPublication: return S::StaleHandle;
    case AgentErrorKind::NoSuchSubscription:
    case AgentErrorKind::Respond:
    case AgentErrorKind::Ack:
    case AgentErrorKind::InvalidAccessToken: return S::NotSent;
    case AgentErrorKind::WrongState:
    case AgentErrorKind::NoSession:
    case AgentErrorKind::ChangeInProgress:
    case AgentErrorKind::CannotRenegotiate:
    case AgentErrorKind::NotLocated:
    case AgentErrorKind::NoWallClock: return S::WrongState;
    case AgentErrorKind::NoRegistrar:
    case AgentErrorKind::Sdp:
    case AgentErrorKind::Header:
    case AgentErrorKind::MessageTooLarge:
    case AgentErrorKind::InvalidKeepalive:
    case AgentErrorKind::NotARedirection:
    case AgentErrorKind::Signing:
    case AgentErrorKind::Recording: return S::InvalidArgument;
    case AgentErrorKind::Send:
      if (error.send == SendErrorKind::UnknownTransport) return S::TransportDown;
      if (error.send == SendErrorKind::LimitReached) return S::LimitReached;
      return S::NotSent;
    case AgentErrorKind::MessagePending: return S::Busy;
    case AgentErrorKind::UnreachableAddress: return S::UnreachableAddress;
    case AgentErrorKind::Publish: return error.nothing_published ? S::WrongState : S::InvalidArgument;
    case AgentErrorKind::InvalidDtmf: return error.digits_waiting ? S::Exhausted : S::InvalidArgument;
    case AgentErrorKind::NotAFocus: return S::NotAFocus;
  }
  return S::InvalidArgument;
}

TavrinStatus engine_error_code(const engine::EngineError& error) {
  switch (error.kind) {
    case EngineErrorKind::Signalling:
      return error.signalling ? agent_error_code(*error.signalling) : S::InvalidArgument;
    case EngineErrorKind::UnsupportedCodec:
    case EngineErrorKind::UnknownPayload:
    case EngineErrorKind::NotBuilt: return S::NotSupported;
    case EngineErrorKind::NoPayloadType:
    case EngineErrorKind::TooManyDigits:
    case EngineErrorKind::TextBufferFull: return S::Exhausted;
    case EngineErrorKind::NoCommonCodec:
    case EngineErrorKind::StreamRefused:
    case EngineErrorKind::NoDescription:
    case EngineErrorKind::NoSuchCall:
    case EngineErrorKind::NotRecording:
    case EngineErrorKind::AlreadyRecording:
    case EngineErrorKind::AlreadyJoined:
    case EngineErrorKind::NotJoined:
    case EngineErrorKind::JoinIncompatible: return S::WrongState;
    case EngineErrorKind::NoDtlsSrtp:
    case EngineErrorKind::DtlsIdentity:
    case EngineErrorKind::DtlsRole:
    case EngineErrorKind::DtlsFingerprint:
    case EngineErrorKind::DtlsHandshake:
    case EngineErrorKind::DtlsClosed:
    case EngineErrorKind::DtlsProfile:
    case EngineErrorKind::DtlsNeedsRtcpMux:
    case EngineErrorKind::DtlsFingerprintChanged:
    case EngineErrorKind::KeyingChanged:
    case EngineErrorKind::DtlsRoleChanged:
    case EngineErrorKind::Ice:
    case EngineErrorKind::IceRequired:
    case EngineErrorKind::IceNeedsRtcpMux:
    case EngineErrorKind::IcePathLost:
    case EngineErrorKind::NoIce:
    case EngineErrorKind::MovesWithIce:
    case EngineErrorKind::KeysWouldTravelInClear:
    case EngineErrorKind::UnusableKeying:
    case EngineErrorKind::ConferenceFull:
    case EngineErrorKind::ConferenceIncompatible:
    case EngineErrorKind::InConference:
    case EngineErrorKind::NotInConference:
    case EngineErrorKind::ConferenceStereo:
    case EngineErrorKind::LocalFrame: return S::NotSent;
    case EngineErrorKind::SrtpRequired: return S::SecurityPolicy;
    case EngineErrorKind::PacketTooLong: return S::BufferTooSmall;
    case EngineErrorKind::Recording: return S::RecordingFailed;
    case EngineErrorKind::NoText: return S::NotNegotiated;
    case EngineErrorKind::NoCodecs:
    case EngineErrorKind::BadFrameLength:
    case EngineErrorKind::Description:
    case EngineErrorKind::NoSrtpSuite:
    case EngineErrorKind::Codec:
    case EngineErrorKind::RenderDelayTooLong:
    case EngineErrorKind::DigitTooShort:
    case EngineErrorKind::DigitTooLong:
    case EngineErrorKind::UnknownDigit:
    case EngineErrorKind::RecordingRate:
    case EngineErrorKind::ApplicationRate:
    case EngineErrorKind::RecordingBitrate:
    case EngineErrorKind::ConsentTone:
    case EngineErrorKind::SameCall: return S::InvalidArgument;
  }
  return S::InvalidArgument;
}

Refusal agent_error_status(const ua::AgentError& error) { return {agent_error_code(error), error.sentence}; }

Refusal engine_error_status(const engine::EngineError& error) {
  const std::string& sentence =
      error.kind == EngineErrorKind::Signalling && error.signalling ? error.signalling->sentence : error.sentence;
  return {engine_error_code(error), sentence};
}

Outcome agent_outcome(const std::expected<void, ua::AgentError>& done) {
  if (!done) return std::unexpected(agent_error_status(done.error()));
  return {};
}

Outcome engine_outcome(const std::expected<void, engine::EngineError>& done) {
  if (!done) return std::unexpected(engine_error_status(done.error()));
  return {};
}

}  // namespace tavrin::ffi
