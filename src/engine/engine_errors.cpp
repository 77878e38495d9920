// The sentences and debug texts of the engine's errors.
#include "engine/engine_errors.hpp"

#include <array>
#include <cerrno>
#include <string>

#include "core/sdp/sdp_error.hpp"
#include "core/sdp/sdp_error_debug.hpp"
#include "media/opus_codec.hpp"
#include "media/opus_error_debug.hpp"
#include "nat/ice_error.hpp"
#include "util/debug_writer.hpp"
#include "util/text.hpp"

namespace tavrin::engine {

// Looks the name up by the enumerator's value, so the table must keep the exact order of
// EngineErrorKind: NoCodecs has value 1 and reads kNames[1]. A variant inserted in the middle of
// the enum needs its name at the same place here, or each later error is reported under a wrong
// name.
std::string_view engine_error_name(EngineErrorKind kind) {
  // The size comes from kEngineErrorVariants, which is kept by hand. Too many names fail to
  // compile, but too few compile and leave empty names at the end.
  static constexpr std::array<std::string_view, kEngineErrorVariants> kNames = {
      "UnsupportedCodec", "NoCodecs", "BadFrameLength", "UnknownPayload", "NoPayloadType", "Description",
      "NoCommonCodec", "StreamRefused", "NoDescription", "NoSuchCall", "NoDtlsSrtp", "DtlsIdentity", "DtlsRole",
      "DtlsFingerprint", "DtlsHandshake", "DtlsClosed", "DtlsProfile", "DtlsNeedsRtcpMux", "DtlsFingerprintChanged",
      "KeyingChanged", "DtlsRoleChanged", "Ice", "IceRequired", "IceNeedsRtcpMux", "IcePathLost", "NoIce",
      "MovesWithIce", "SrtpRequired", "KeysWouldTravelInClear", "NoSrtpSuite", "UnusableKeying", "Codec",
      "PacketTooLong", "RenderDelayTooLong", "DigitTooShort", "DigitTooLong", "TooManyDigits", "UnknownDigit",
      "Recording", "NotRecording", "AlreadyRecording", "RecordingRate", "ApplicationRate", "RecordingBitrate",
      "ConsentTone", "Signalling", "SameCall", "AlreadyJoined", "NotJoined", "JoinIncompatible", "ConferenceFull",
      "ConferenceIncompatible", "InConference", "NotInConference", "ConferenceStereo", "LocalFrame", "NoText",
      "TextBufferFull", "NotBuilt"};
  const auto index = static_cast<size_t>(kind);
  // Covers a value past the table, such as an enumerator added without raising the count, which
  // gives "?" and no read out of bounds.
  return index < kNames.size() ? kNames[index] : std::string_view("?");
}

// The fields text already carries its own brackets and leading space, so plain joining is enough:
// packet_too_long(1400, 1200) gives "PacketTooLong { need: 1400, got: 1200 }", and a variant
// without fields gives its name alone.
std::string EngineError::debug_text() const { return std::string(engine_error_name(kind)) + fields; }

std::string_view io_error_text(IoErrorKind kind) {
  // Indexed by the enum's value, so the order must match IoErrorKind, as must the order of the
  // names in debug_append. A new kind needs an entry in both tables and a larger size in each.
  static constexpr std::array<std::string_view, 17> kTexts = {
      "entity not found", "permission denied", "entity already exists", "operation would block",
      "invalid input parameter", "invalid data", "timed out", "write zero", "operation interrupted", "unsupported",
      "unexpected end of file", "out of memory", "no storage space", "file too large",
      "read-only filesystem or storage medium", "is a directory", "other error"};
  const auto index = static_cast<size_t>(kind);
  return index < kTexts.size() ? kTexts[index] : std::string_view("other error");
}

// Takes the number as an argument and does not read errno itself, so the caller has to save errno
// before another call can overwrite it. InvalidData, WriteZero and UnexpectedEof are not produced
// here, since no case maps to them; 0 and unlisted numbers become Other.
IoErrorKind io_error_kind_from_errno(int error_number) {
  switch (error_number) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    // EWOULDBLOCK has the same value as EAGAIN on Linux, where a second label for it would be a
    // duplicate case and not compile.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    // An exhausted disk quota is reported like a full disk: in both cases there is no room for the
    // file to grow.
    case ENOSPC:
    case EDQUOT: return IoErrorKind::StorageFull;
    case EFBIG: return IoErrorKind::FileTooLarge;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case EISDIR: return IoErrorKind::IsADirectory;
    default: return IoErrorKind::Other;
  }
}

void debug_append(std::string& out, IoErrorKind kind) {
  // These are the enumerator names for debug texts, while io_error_text holds the wording for
  // display sentences.
  static constexpr std::array<std::string_view, 17> kNames = {
      "NotFound",    "PermissionDenied", "AlreadyExists", "WouldBlock",  "InvalidInput", "InvalidData",
      "TimedOut",    "WriteZero",        "Interrupted",   "Unsupported", "UnexpectedEof", "OutOfMemory",
      "StorageFull", "FileTooLarge",     "ReadOnlyFilesystem", "IsADirectory", "Other"};
  util::debug_enum(out, kind, kNames);
}

namespace engine_errors {

namespace {

using K = EngineErrorKind;

// For variants that hold no value: fields stays empty and both optionals stay unset, so
// debug_text() is the bare variant name.
EngineError unit(K kind, std::string_view sentence) { return {kind, std::string(sentence)}; }

// A variant holding one value: its sentence and "(value)".
template <class T>
EngineError holding(K kind, std::string sentence, const T& value) {
  EngineError error{kind, std::move(sentence)};
  // The tuple's name is left empty because debug_text() puts the variant's name in front; naming
  // it here would write it twice. The value is turned into text at once, so the error keeps no
  // reference to it.
  util::debug_tuple(error.fields, "", value);
  return error;
}

// A variant with named fields: its sentence, then the fields by name.
template <class A, class B>
EngineError named(K kind, std::string sentence, std::string_view a_name, const A& a, std::string_view b_name,
                  const B& b) {
  EngineError error{kind, std::move(sentence)};
  // The record's name is empty for the same reason as in holding(). The fields appear in the order
  // of the arguments, which makes that order part of the debug text.
  util::DebugRecord(error.fields, "").field(a_name, a).field(b_name, b).finish();
  return error;
}

// The overload for a single field, picked by the number of arguments.
template <class A>
EngineError named(K kind, std::string sentence, std::string_view a_name, const A& a) {
  EngineError error{kind, std::move(sentence)};
  util::DebugRecord(error.fields, "").field(a_name, a).finish();
  return error;
}

}  // namespace

// The codec list is fixed text and is not built from the codecs present, so it has to be edited by
// hand when the set changes. The asked name goes both into the sentence and into the fields.
EngineError unsupported_codec(std::string_view name) {
  return named(K::UnsupportedCodec,
               util::format("this build has no codec called {}; it has opus, G722, PCMU, PCMA, G729, L16/16000, "
                            "L16/8000",
                            {name}),
               "name", name);
}

EngineError no_codecs() { return unit(K::NoCodecs, "a codec order with nothing in it"); }

EngineError bad_frame_length(uint32_t millis) {
  return named(K::BadFrameLength, util::format("no codec here cuts a frame at {} ms", {millis}), "millis", millis);
}

// The sentence names the encoding before the payload type, while the fields put the payload first;
// the two argument lists differ on purpose of order, so keep each matched to its own text.
EngineError unknown_payload(uint8_t payload, std::string_view encoding) {
  return named(K::UnknownPayload,
               util::format("the answer settled on {}, payload type {}, which this build cannot decode",
                            {encoding, payload}),
               "payload", payload, "encoding", encoding);
}

EngineError no_payload_type() {
  return unit(K::NoPayloadType, "every dynamic payload type has already named another codec on this call");
}

// The SDP error survives in full only as text. Its kind is also copied into the error, so that
// callers can branch on it without parsing the sentence.
EngineError description(const sdp::SdpError& error) {
  EngineError out = holding(K::Description, "session description: " + error.fmt(), error);
  out.description = error.kind;
  return out;
}

EngineError no_common_codec() { return unit(K::NoCommonCodec, "the two descriptions have no codec in common"); }
EngineError stream_refused() { return unit(K::StreamRefused, "the stream was refused, so the call carries no audio"); }
EngineError no_description() { return unit(K::NoDescription, "no session description has been agreed"); }
EngineError no_such_call() { return unit(K::NoSuchCall, "no such call"); }

EngineError no_dtls_srtp() {
  return unit(K::NoDtlsSrtp, "the keys were to come from a DTLS handshake, which this build has no");
}
// Engine::dtls_identity returns this when making a certificate fails; the underlying cause is not
// carried along.
EngineError dtls_identity() { return unit(K::DtlsIdentity, "no key and certificate could be made for DTLS-SRTP"); }
// In first_answer_setup this stands for an a=setup value that does not parse. A missing a=setup is
// no error there: it makes this end passive.
EngineError dtls_role() {
  return unit(K::DtlsRole, "the two a=setup values do not say which end starts the handshake");
}
EngineError dtls_fingerprint() { return unit(K::DtlsFingerprint, "the peer's a=fingerprint could not be read"); }
EngineError dtls_handshake() { return unit(K::DtlsHandshake, "the DTLS handshake produced no keys"); }
EngineError dtls_closed() {
  return unit(K::DtlsClosed, "the far end closed the DTLS connection before it was keyed");
}
EngineError dtls_profile() {
  return unit(K::DtlsProfile, "the handshake agreed an SRTP profile this build cannot open");
}
EngineError dtls_needs_rtcp_mux() {
  return unit(K::DtlsNeedsRtcpMux, "DTLS-SRTP here needs RTP and RTCP on one port, and the answer did not");
}
EngineError dtls_fingerprint_changed() {
  return unit(K::DtlsFingerprintChanged, "the far end named a different certificate part-way through the call");
}
EngineError keying_changed() {
  return unit(K::KeyingChanged, "the far end asked to change how the call is encrypted part-way through");
}
EngineError dtls_role_changed() {
  return unit(K::DtlsRoleChanged, "the far end asked to swap the DTLS client and server part-way through the call");
}

// The sentence uses the ICE error's display text, while the fields hold its debug form.
EngineError ice(nat::IceError error) {
  return holding(K::Ice, "ice: " + std::string(nat::ice_error_text(error)), error);
}

EngineError ice_required() {
  return unit(K::IceRequired, "this call requires ICE and the far end described none it could use");
}
EngineError ice_needs_rtcp_mux() {
  return unit(K::IceNeedsRtcpMux, "ICE here needs RTP and RTCP on one port, and the answer did not");
}
EngineError ice_path_lost() {
  return unit(K::IcePathLost, "consent to send on the path ICE selected has been withdrawn");
}
// The counterpart of moves_with_ice(): this one is for a restart asked of a call without ICE, the
// other for a new address asked of a call that runs it.
EngineError no_ice() { return unit(K::NoIce, "this call runs no ICE agent to restart"); }
EngineError moves_with_ice() {
  return unit(K::MovesWithIce, "this call runs ICE, which moves by a restart and not a new address");
}
EngineError srtp_required() { return unit(K::SrtpRequired, "this call requires SRTP and the far end described none"); }
EngineError keys_would_travel_in_clear() {
  return unit(K::KeysWouldTravelInClear,
              "an SDES key would travel in signalling that is not encrypted, and this call takes SDES over TLS only");
}
EngineError no_srtp_suite() {
  return unit(K::NoSrtpSuite, "a list of SRTP suites must name each suite once, and at least one");
}
EngineError unusable_keying() {
  return unit(K::UnusableKeying, "the crypto line asks for terms this build will not be held to");
}

EngineError codec(const media::OpusCodecError& error) { return holding(K::Codec, "codec: " + error.message(), error); }

// Both arguments have the same type, so swapping them compiles and only garbles the message. Need
// comes first: 1400 and 1200 read "the packet needs 1400 octets and there are 1200".
EngineError packet_too_long(uint64_t need, uint64_t got) {
  return named(K::PacketTooLong, util::format("the packet needs {} octets and there are {}", {need, got}), "need",
               need, "got", got);
}

// The sentence drops fractions of a millisecond but the fields get the durations themselves. A
// delay of 500.4 ms against a limit of 500 ms therefore reads as 500 against 500 in the sentence,
// and the debug text is the place to look for the difference.
EngineError render_delay_too_long(util::Duration asked, util::Duration most) {
  return named(K::RenderDelayTooLong,
               util::format("a render-to-capture delay of {} ms; this build keeps {} ms of history",
                            {util::whole_millis(asked), util::whole_millis(most)}),
               "asked", asked, "most", most);
}

// The limit is supplied by the caller and not known here; the same goes for digit_too_long().
// Asked comes first in both.
EngineError digit_too_short(util::Duration asked, util::Duration least) {
  return named(K::DigitTooShort,
               util::format("a digit of {} ms; equipment recognises {} ms and up",
                            {util::whole_millis(asked), util::whole_millis(least)}),
               "asked", asked, "least", least);
}

EngineError digit_too_long(util::Duration asked, util::Duration most) {
  return named(K::DigitTooLong,
               util::format("a digit of {} ms; no key is held for more than {} ms",
                            {util::whole_millis(asked), util::whole_millis(most)}),
               "asked", asked, "most", most);
}

EngineError too_many_digits() { return unit(K::TooManyDigits, "too many digits are already waiting to be sent"); }

// The sentence shows the key in its debug form, and the field receives the raw character, which
// the record formats for itself.
EngineError unknown_digit(char key) {
  const std::string quoted = util::debug_text_of(key);
  return named(K::UnknownDigit, "no keypad has " + quoted, "key", key);
}

// The last step for a failed file call: ENOSPC becomes StorageFull in io_error_kind_from_errno,
// the sentence then reads "recording: no storage space" and the debug text
// "Recording(StorageFull)".
EngineError recording(IoErrorKind kind) {
  return holding(K::Recording, "recording: " + std::string(io_error_text(kind)), kind);
}

EngineError not_recording() { return unit(K::NotRecording, "nothing is being recorded on this call"); }
EngineError already_recording() { return unit(K::AlreadyRecording, "this call is already being recorded"); }

EngineError recording_rate(uint32_t hertz) {
  return named(K::RecordingRate, util::format("a recording in this format cannot be written at {} Hz", {hertz}),
               "hertz", hertz);
}

// The four rates are fixed text and nothing here tests the value, so the sentence has to be kept
// in step with whatever check raises this error.
EngineError application_rate(uint32_t hertz) {
  return named(K::ApplicationRate,
               util::format("an application rate of {} Hz; it is 8000, 16000, 24000 or 48000", {hertz}), "hertz",
               hertz);
}

EngineError recording_bitrate(uint32_t bits_per_second) {
  return named(K::RecordingBitrate,
               util::format("an Ogg Opus recording cannot be written at {} bit/s", {bits_per_second}),
               "bits_per_second", bits_per_second);
}

// Called by check_consent_tone with the first rule a tone breaks: 200 Hz gives "consent tone:
// frequency_hz is outside 300 to 3400". The text is copied into the error, so `what` need only
// last for the call.
EngineError consent_tone(std::string_view what) {
  return holding(K::ConsentTone, "consent tone: " + std::string(what), what);
}

EngineError signalling(ua::AgentError error) {
  EngineError out{K::Signalling, "user agent: " + error.sentence};
  // The brackets are written by hand around the agent error's own debug text, giving for example
  // "Signalling(NoSuchAccount)".
  out.fields = "(" + error.debug_text() + ")";
  // The move has to come last: the sentence and the fields above are read from the same object,
  // which is left unspecified once moved from.
  out.signalling = std::move(error);
  return out;
}

EngineError same_call() { return unit(K::SameCall, "a call cannot be joined to itself"); }
EngineError already_joined() { return unit(K::AlreadyJoined, "this call is already joined to another"); }
EngineError not_joined() { return unit(K::NotJoined, "this call is not currently joined to another"); }
EngineError join_incompatible() {
  return unit(K::JoinIncompatible,
              "the two calls decode at different sample rates, or cut audio into frames of different lengths, so "
              "they cannot be mixed without resampling");
}

EngineError conference_full(uint64_t capacity) {
  return named(K::ConferenceFull,
               util::format("the conference holds {} members and has no place left", {capacity}), "capacity",
               capacity);
}

// The second number is in samples, not milliseconds: the 60 ms limit named in the sentence is 2880
// samples at 48 kHz but 480 at 8 kHz.
EngineError conference_incompatible(uint32_t hertz, uint64_t frame_samples) {
  return named(K::ConferenceIncompatible,
               util::format("a conference mixes 8, 16, 32 and 48 kHz with frames of up to 60 ms, and this is {} Hz "
                            "with frames of {} samples",
                            {hertz, frame_samples}),
               "hertz", hertz, "frame_samples", frame_samples);
}

// Covers a joined pair as well as a conference, whereas already_joined() speaks of pairs only.
EngineError in_conference() {
  return unit(K::InConference, "this call is already in a conference or joined into a pair, which drives it");
}
EngineError not_in_conference() { return unit(K::NotInConference, "that member is not in the conference"); }
EngineError conference_stereo() {
  return unit(K::ConferenceStereo, "a conference is recorded as one mix, in one channel, not in stereo");
}

// Both counts are plain integers of one type, so their order matters: the expected size first,
// then the size given.
EngineError local_frame(uint64_t expected, uint64_t given) {
  return named(K::LocalFrame,
               util::format("this end's frame in a conference is {} samples, and {} were given", {expected, given}),
               "expected", expected, "given", given);
}

EngineError no_text() { return unit(K::NoText, "the call negotiated no real-time text stream"); }

// Room counts characters, not octets, and may be 0 when nothing more fits.
EngineError text_buffer_full(uint64_t room) {
  return named(K::TextBufferFull,
               util::format("the text does not fit: there is room for {} more characters unsent", {room}), "room",
               room);
}

EngineError not_built(MissingPart part) {
  switch (part) {
    case MissingPart::DtlsSrtp:
      // The initialiser is positional: kind, sentence, signalling, description, fields. The two
      // nullopt values only fill the places before fields, so reordering the members of
      // EngineError would break these returns.
      return {K::NotBuilt, "DTLS-SRTP keying of calls is not built yet: key calls with SDES or leave them plain",
              std::nullopt, std::nullopt, "(DtlsSrtp)"};
    // Breaks out to the return below the switch, which also gives the function a result for a
    // value outside the enum. A part added without its own case would be reported as ICE.
    case MissingPart::CallIce:
      break;
  }
  return {K::NotBuilt, "ICE for calls is not built yet: leave ICE off", std::nullopt, std::nullopt, "(CallIce)"};
}

}  // namespace engine_errors

}  // namespace tavrin::engine
