// The EngineError values, one constructor a variant, each writing the
// variant's display sentence and the debug text of what it holds. Durations
// in sentences are whole milliseconds, the fraction dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/engine_error.hpp"
#include "util/time.hpp"

namespace tavrin::sdp {
struct SdpError;
}
namespace tavrin::media {
struct OpusCodecError;
}
namespace tavrin::nat {
enum class IceError : uint8_t;
}

namespace tavrin::engine {

// The kind of input/output failure that stopped a recording file, with the
// standard description the Recording sentence carries.
enum class IoErrorKind : uint8_t {
  NotFound,          // "entity not found"
  PermissionDenied,  // "permission denied"
  AlreadyExists,     // "entity already exists"
  WouldBlock,        // "operation would block"
  InvalidInput,      // "invalid input parameter"
  InvalidData,       // "invalid data"
  TimedOut,          // "timed out"
  WriteZero,         // "write zero"
  Interrupted,       // "operation interrupted"
  Unsupported,       // "unsupported"
  UnexpectedEof,     // "unexpected end of file"
  OutOfMemory,       // "out of memory"
  StorageFull,       // "no storage space"
  FileTooLarge,      // "file too large"
  ReadOnlyFilesystem,  // "read-only filesystem or storage medium"
  IsADirectory,      // "is a directory"
  Other,             // "other error"
};
std::string_view io_error_text(IoErrorKind kind);
// The kind of an errno value from a failed file call.
IoErrorKind io_error_kind_from_errno(int error_number);
void debug_append(std::string& out, IoErrorKind kind);  // "PermissionDenied"

namespace engine_errors {

// "this build has no codec called {}; it has opus, G722, PCMU, PCMA, G729, L16/16000, L16/8000"
EngineError unsupported_codec(std::string_view name);
EngineError no_codecs();
EngineError bad_frame_length(uint32_t millis);
EngineError unknown_payload(uint8_t payload, std::string_view encoding);
EngineError no_payload_type();
EngineError description(const sdp::SdpError& error);
EngineError no_common_codec();
EngineError stream_refused();
EngineError no_description();
EngineError no_such_call();
EngineError no_dtls_srtp();
EngineError dtls_identity();
EngineError dtls_role();
EngineError dtls_fingerprint();
EngineError dtls_handshake();
EngineError dtls_closed();
EngineError dtls_profile();
EngineError dtls_needs_rtcp_mux();
EngineError dtls_fingerprint_changed();
EngineError keying_changed();
EngineError dtls_role_changed();
EngineError ice(nat::IceError error);
EngineError ice_required();
EngineError ice_needs_rtcp_mux();
EngineError ice_path_lost();
EngineError no_ice();
EngineError moves_with_ice();
EngineError srtp_required();
EngineError keys_would_travel_in_clear();
EngineError no_srtp_suite();
EngineError unusable_keying();
EngineError codec(const media::OpusCodecError& error);
EngineError packet_too_long(uint64_t need, uint64_t got);
EngineError render_delay_too_long(util::Duration asked, util::Duration most);
EngineError digit_too_short(util::Duration asked, util::Duration least);
EngineError digit_too_long(util::Duration asked, util::Duration most);
EngineError too_many_digits();
EngineError unknown_digit(char key);
EngineError recording(IoErrorKind kind);
EngineError not_recording();
EngineError already_recording();
EngineError recording_rate(uint32_t hertz);
EngineError application_rate(uint32_t hertz);
EngineError recording_bitrate(uint32_t bits_per_second);
// `what` is a fixed text naming what is wrong with the tone.
EngineError consent_tone(std::string_view what);
// "user agent: " and the agent error's sentence; an export reports the
// agent error's own status and sentence.
EngineError signalling(ua::AgentError error);
EngineError same_call();
EngineError already_joined();
EngineError not_joined();
EngineError join_incompatible();
EngineError conference_full(uint64_t capacity);
EngineError conference_incompatible(uint32_t hertz, uint64_t frame_samples);
EngineError in_conference();
EngineError not_in_conference();
EngineError conference_stereo();
EngineError local_frame(uint64_t expected, uint64_t given);
EngineError no_text();
EngineError text_buffer_full(uint64_t room);
// The part of the library a configuration or a call asked for and this build
// does not have yet.
enum class MissingPart : uint8_t { DtlsSrtp, CallIce };
// "DTLS-SRTP keying of calls is not built yet: key calls with SDES or leave
// them plain"; "ICE for calls is not built yet: leave ICE off".
EngineError not_built(MissingPart part);

}  // namespace engine_errors

}  // namespace tavrin::engine
