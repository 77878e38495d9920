// EngineError: every variant's sentence, debug text and interface status,
// built through its constructor; Signalling reports the agent error's own.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/sdp/sdp_error.hpp"
#include "engine/engine_errors.hpp"
#include "ffi/error_status.hpp"
#include "media/opus_codec.hpp"
#include "nat/ice_error.hpp"
#include "ua/agent_errors.hpp"

namespace tavrin::engine {
namespace {

using S = ffi::TavrinStatus;
namespace ee = engine_errors;
using util::Duration;

// Pins what callers see of an engine error: its sentence, its debug text and the interface status
// it turns into. A table holds one row for each variant, made by that variant's constructor
// function, and one loop compares the three results with the row. The later tests take what a
// single row can't show: an agent error inside Signalling, which supplies its own status and
// sentence, durations with a fraction or beyond 64 bits, characters that need escaping, and
// recording errors that start from an errno number. Expected texts are whole strings, so a change
// of wording fails here.
struct Row {
  EngineError error;
  std::string sentence;
  std::string debug;
  S status;
};

TEST(EngineError, EveryVariantHasItsSentenceDebugTextAndStatus) {
  // A row's position matters: row i must be the variant whose kind is i, so a new variant needs
  // its row at the same place as in the declaration. Sentence and debug text can treat one value
  // differently: 29'900 microseconds reads as 29 ms in the sentence and 29.9ms in the debug text.
  // Argument order can differ too: frame_length(480, 960) takes the supplied size first, while the
  // debug text writes expected: 960 first.
  const std::vector<Row> rows = {
      {ee::unsupported_codec("G723"),
       "this build has no codec called G723; it has opus, G722, PCMU, PCMA, G729, L16/16000, L16/8000",
       "UnsupportedCodec { name: \"G723\" }", S::NotSupported},
      {ee::no_codecs(), "a codec order with nothing in it", "NoCodecs", S::InvalidArgument},
      {ee::bad_frame_length(25), "no codec here cuts a frame at 25 ms", "BadFrameLength { millis: 25 }",
       S::InvalidArgument},
      {ee::unknown_payload(101, "iLBC"), "the answer settled on iLBC, payload type 101, which this build cannot decode",
       "UnknownPayload { payload: 101, encoding: \"iLBC\" }", S::NotSupported},
      {ee::no_payload_type(), "every dynamic payload type has already named another codec on this call",
       "NoPayloadType", S::Exhausted},
      {ee::description(sdp::SdpError::not_type_value(3)), "session description: line 3 is not type=value",
       "Description(BadLine { line: 3 })", S::InvalidArgument},
      {ee::no_common_codec(), "the two descriptions have no codec in common", "NoCommonCodec", S::WrongState},
      {ee::stream_refused(), "the stream was refused, so the call carries no audio", "StreamRefused", S::WrongState},
      {ee::no_description(), "no session description has been agreed", "NoDescription", S::WrongState},
      {ee::no_such_call(), "no such call", "NoSuchCall", S::WrongState},
      {ee::no_dtls_srtp(), "the keys were to come from a DTLS handshake, which this build has no", "NoDtlsSrtp",
       S::NotSent},
      {ee::dtls_identity(), "no key and certificate could be made for DTLS-SRTP", "DtlsIdentity", S::NotSent},
      {ee::dtls_role(), "the two a=setup values do not say which end starts the handshake", "DtlsRole", S::NotSent},
      {ee::dtls_fingerprint(), "the peer's a=fingerprint could not be read", "DtlsFingerprint", S::NotSent},
      {ee::dtls_handshake(), "the DTLS handshake produced no keys", "DtlsHandshake", S::NotSent},
      {ee::dtls_closed(), "the far end closed the DTLS connection before it was keyed", "DtlsClosed", S::NotSent},
      {ee::dtls_profile(), "the handshake agreed an SRTP profile this build cannot open", "DtlsProfile", S::NotSent},
      {ee::dtls_needs_rtcp_mux(), "DTLS-SRTP here needs RTP and RTCP on one port, and the answer did not",
       "DtlsNeedsRtcpMux", S::NotSent},
      {ee::dtls_fingerprint_changed(), "the far end named a different certificate part-way through the call",
       "DtlsFingerprintChanged", S::NotSent},
      {ee::keying_changed(), "the far end asked to change how the call is encrypted part-way through",
       "KeyingChanged", S::NotSent},
      {ee::dtls_role_changed(), "the far end asked to swap the DTLS client and server part-way through the call",
       "DtlsRoleChanged", S::NotSent},
      {ee::ice(nat::IceError::UnknownStream), "ice: no such stream", "Ice(UnknownStream)", S::NotSent},
      {ee::ice_required(), "this call requires ICE and the far end described none it could use", "IceRequired",
       S::NotSent},
      {ee::ice_needs_rtcp_mux(), "ICE here needs RTP and RTCP on one port, and the answer did not",
       "IceNeedsRtcpMux", S::NotSent},
      {ee::ice_path_lost(), "consent to send on the path ICE selected has been withdrawn", "IcePathLost",
       S::NotSent},
      {ee::no_ice(), "this call runs no ICE agent to restart", "NoIce", S::NotSent},
      {ee::moves_with_ice(), "this call runs ICE, which moves by a restart and not a new address", "MovesWithIce",
       S::NotSent},
      {ee::srtp_required(), "this call requires SRTP and the far end described none", "SrtpRequired",
       S::SecurityPolicy},
      {ee::keys_would_travel_in_clear(),
       "an SDES key would travel in signalling that is not encrypted, and this call takes SDES over TLS only",
       "KeysWouldTravelInClear", S::NotSent},
      {ee::no_srtp_suite(), "a list of SRTP suites must name each suite once, and at least one", "NoSrtpSuite",
       S::InvalidArgument},
      {ee::unusable_keying(), "the crypto line asks for terms this build will not be held to", "UnusableKeying",
       S::NotSent},
      {ee::codec(media::OpusCodecError::frame_length(480, 960)), "codec: a frame of 480 samples, 960 expected",
       "Codec(FrameLength { expected: 960, supplied: 480 })", S::InvalidArgument},
      {ee::packet_too_long(1400, 1200), "the packet needs 1400 octets and there are 1200",
       "PacketTooLong { need: 1400, got: 1200 }", S::BufferTooSmall},
      {ee::render_delay_too_long(Duration::from_millis(1500), Duration::from_millis(1000)),
       "a render-to-capture delay of 1500 ms; this build keeps 1000 ms of history",
       "RenderDelayTooLong { asked: 1.5s, most: 1s }", S::InvalidArgument},
      {ee::digit_too_short(Duration::from_micros(29'900), Duration::from_millis(40)),
       "a digit of 29 ms; equipment recognises 40 ms and up", "DigitTooShort { asked: 29.9ms, least: 40ms }",
       S::InvalidArgument},
      {ee::digit_too_long(Duration::from_secs(9), Duration::from_secs(8)),
       "a digit of 9000 ms; no key is held for more than 8000 ms", "DigitTooLong { asked: 9s, most: 8s }",
       S::InvalidArgument},
      {ee::too_many_digits(), "too many digits are already waiting to be sent", "TooManyDigits", S::Exhausted},
      {ee::unknown_digit('x'), "no keypad has 'x'", "UnknownDigit { key: 'x' }", S::InvalidArgument},
      {ee::recording(IoErrorKind::PermissionDenied), "recording: permission denied", "Recording(PermissionDenied)",
       S::RecordingFailed},
      {ee::not_recording(), "nothing is being recorded on this call", "NotRecording", S::WrongState},
      {ee::already_recording(), "this call is already being recorded", "AlreadyRecording", S::WrongState},
      {ee::recording_rate(11025), "a recording in this format cannot be written at 11025 Hz",
       "RecordingRate { hertz: 11025 }", S::InvalidArgument},
      {ee::application_rate(44100), "an application rate of 44100 Hz; it is 8000, 16000, 24000 or 48000",
       "ApplicationRate { hertz: 44100 }", S::InvalidArgument},
      {ee::recording_bitrate(1000), "an Ogg Opus recording cannot be written at 1000 bit/s",
       "RecordingBitrate { bits_per_second: 1000 }", S::InvalidArgument},
      {ee::consent_tone("the tone is silent"), "consent tone: the tone is silent",
       "ConsentTone(\"the tone is silent\")", S::InvalidArgument},
      // An export reports the agent error's own status and sentence.
      {ee::signalling(ua::agent_errors::message_pending()),
       "user agent: an out-of-dialog MESSAGE to this target is already waiting for its final answer",
       "Signalling(MessagePending)", S::Busy},
      {ee::same_call(), "a call cannot be joined to itself", "SameCall", S::InvalidArgument},
      {ee::already_joined(), "this call is already joined to another", "AlreadyJoined", S::WrongState},
      {ee::not_joined(), "this call is not currently joined to another", "NotJoined", S::WrongState},
      {ee::join_incompatible(),
       "the two calls decode at different sample rates, or cut audio into frames of different lengths, so they "
       "cannot be mixed without resampling",
       "JoinIncompatible", S::WrongState},
      {ee::conference_full(16), "the conference holds 16 members and has no place left",
       "ConferenceFull { capacity: 16 }", S::NotSent},
      {ee::conference_incompatible(44100, 441),
       "a conference mixes 8, 16, 32 and 48 kHz with frames of up to 60 ms, and this is 44100 Hz with frames of 441 "
       "samples",
       "ConferenceIncompatible { hertz: 44100, frame_samples: 441 }", S::NotSent},
      {ee::in_conference(), "this call is already in a conference or joined into a pair, which drives it",
       "InConference", S::NotSent},
      {ee::not_in_conference(), "that member is not in the conference", "NotInConference", S::NotSent},
      {ee::conference_stereo(), "a conference is recorded as one mix, in one channel, not in stereo",
       "ConferenceStereo", S::NotSent},
      {ee::local_frame(320, 160), "this end's frame in a conference is 320 samples, and 160 were given",
       "LocalFrame { expected: 320, given: 160 }", S::NotSent},
      {ee::no_text(), "the call negotiated no real-time text stream", "NoText", S::NotNegotiated},
      {ee::text_buffer_full(12), "the text does not fit: there is room for 12 more characters unsent",
       "TextBufferFull { room: 12 }", S::Exhausted},
      {ee::not_built(ee::MissingPart::DtlsSrtp),
       "DTLS-SRTP keying of calls is not built yet: key calls with SDES or leave them plain", "NotBuilt(DtlsSrtp)",
       S::NotSupported},
  };
  // Asserts instead of expecting, so a missing row stops the test here with one clear failure; the
  // loop would otherwise report each row after the gap. The count and the position check together
  // show that the table covers each kind from 0 up once.
  ASSERT_EQ(rows.size(), kEngineErrorVariants);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // Names the row in a failure message, as the loop gives the same source line for all of them.
    SCOPED_TRACE(row.debug);
    EXPECT_EQ(static_cast<size_t>(row.error.kind), i) << "the rows follow the declaration order";
    EXPECT_EQ(row.error.text(), row.sentence);
    EXPECT_EQ(row.error.debug_text(), row.debug);
    // Compares the status alone. The text that goes with it isn't always the sentence in the row,
    // as the Signalling test below shows.
    EXPECT_EQ(ffi::engine_error_status(row.error).status, row.status);
  }
}

TEST(EngineError, SignallingReportsTheAgentErrorItself) {
  // The engine's own NoSuchCall is a wrong state; the agent's is a stale handle.
  const EngineError wrapped = ee::signalling(ua::agent_errors::no_such_account());
  // The engine puts "user agent: " in front of the agent error's sentence, while the refusal below
  // carries the sentence bare, so the two texts must not be expected to match.
  EXPECT_EQ(wrapped.text(), "user agent: no such account");
  EXPECT_EQ(wrapped.debug_text(), "Signalling(NoSuchAccount)");
  // The status comes from the wrapped error and not from Signalling itself: here StaleHandle, and
  // Busy for the pending message in the table. One fixed status for the variant would lose that
  // difference.
  const ffi::Refusal refusal = ffi::engine_error_status(wrapped);
  EXPECT_EQ(refusal.status, S::StaleHandle);
  EXPECT_EQ(refusal.text, "no such account");

  // The agent error travels whole: its own inner value decides the status.
  const EngineError send = ee::signalling(ua::agent_errors::send(endpoint::SendError::limit_reached(8)));
  // Three levels deep: the engine error holds an agent error, which holds a send error with the
  // limit 8. The debug text nests all three, the status is that of the innermost, and the limit
  // reaches the refusal text as (8).
  EXPECT_EQ(send.debug_text(), "Signalling(Send(LimitReached { limit: 8 }))");
  EXPECT_EQ(ffi::engine_error_status(send).status, S::LimitReached);
  EXPECT_EQ(ffi::engine_error_status(send).text, "cannot send it: this end is at its limit on calls held at once (8)");
}

TEST(EngineError, DurationsInSentencesAreWholeMilliseconds) {
  // The fraction is dropped, never rounded; a duration too long for 64-bit
  // milliseconds is still written in full.
  EXPECT_EQ(ee::digit_too_long(Duration::from_nanos(8'000'999'999), Duration::from_secs(8)).text(),
            "a digit of 8000 ms; no key is held for more than 8000 ms");
  // The number is 18446744073709551615 seconds, the largest unsigned 64-bit value, followed by 999
  // milliseconds. Seconds times 1000 doesn't fit in 64 bits, so a plain 64-bit product would wrap
  // round to a wrong number.
  EXPECT_EQ(ee::render_delay_too_long(Duration::never(), Duration::from_millis(1000)).text(),
            "a render-to-capture delay of 18446744073709551615999 ms; this build keeps 1000 ms of history");
}

TEST(EngineError, DigitsAreQuotedAsCharacters) {
  // Single quotes surround the character, so a single quote is escaped and a double quote is not.
  // The newline gets its short escape, and the control character 1, which has none, is written by
  // its number without leading zeros.
  const std::vector<std::pair<char, std::string>> keys = {
      {'x', "'x'"}, {'\'', "'\\''"}, {'"', "'\"'"}, {'\n', "'\\n'"}, {'\x01', "'\\u{1}'"}};
  for (const auto& [key, quoted] : keys) {
    // The same quoted form serves the sentence and the debug text, so for these keys neither puts
    // a raw newline or control character into its output.
    EXPECT_EQ(ee::unknown_digit(key).text(), "no keypad has " + quoted);
    EXPECT_EQ(ee::unknown_digit(key).debug_text(), "UnknownDigit { key: " + quoted + " }");
  }
}

TEST(EngineError, RecordingFailuresNameTheKindOfError) {
  // The table above covers PermissionDenied alone; these go through the system's error numbers.
  // EACCES, ENOSPC and ENOENT each have a wording, while EIO stands for a number without one and
  // ends as "other error".
  const std::vector<std::pair<int, std::string>> failures = {
      {EACCES, "recording: permission denied"}, {ENOSPC, "recording: no storage space"},
      {ENOENT, "recording: entity not found"},  {EIO, "recording: other error"}};
  for (const auto& [number, sentence] : failures) {
    // Two steps are tested together: the errno becomes an IoErrorKind, and recording receives just
    // that kind, so the sentence can't show which number lay behind "other error".
    const EngineError error = ee::recording(io_error_kind_from_errno(number));
    EXPECT_EQ(error.text(), sentence);
    // The kind changes the sentence but not the status: a caller that looks at the status alone
    // sees RecordingFailed for a full disk and a missing file alike.
    EXPECT_EQ(ffi::engine_error_status(error).status, S::RecordingFailed);
  }
}

}  // namespace
}  // namespace tavrin::engine
