// MediaEvent: what a call's media session queues for the stack engine, which
// hands each on to the poll with the call's id.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "engine/engine_error.hpp"
#include "engine/stream_statistics.hpp"
#include "media/codec_kind.hpp"
#include "util/ip_address.hpp"
#include "util/time.hpp"

namespace tavrin::sdp {
enum class CryptoSuite : uint8_t;
}

namespace tavrin::engine {

enum class MediaDirection : uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };
enum class DigitSource : uint8_t { Rtp, Info, InBand };
enum class ProgressTone : uint8_t { Dial, Ringback, Busy, Congestion, CallWaiting, SpecialInformation };
enum class AmdVerdict : uint8_t { Human, Machine, NotSure };
enum class AmdReason : uint8_t { ShortGreeting, TooManyWords, LongGreeting, InitialSilence, Timeout };

// What the call's detectors heard. Instants are time spans from the start of
// the call's media (`after` of AnsweredBy counts from the answer).
namespace progress {
struct Tone { ProgressTone tone; util::Duration at; };
struct SpecialInformation { std::array<float, 3> frequencies; std::array<util::Duration, 3> durations; util::Duration at; };
struct AnsweredBy {
  AmdVerdict verdict; AmdReason reason; util::Duration after; util::Duration initial_silence;
  util::Duration greeting; uint32_t words;
};
struct Beep { float frequency_hz; util::Duration ended; util::Duration length; };
}  // namespace progress
using ProgressEvent = std::variant<progress::Tone, progress::SpecialInformation, progress::AnsweredBy, progress::Beep>;

namespace media_events {
struct Started { media::CodecKind codec; MediaDirection direction; };
struct Changed { media::CodecKind codec; MediaDirection direction; };
struct Stalled { util::Duration silent_for; };
struct Resumed { util::Duration silent_for; };
struct Ended { StreamStatistics statistics; };
struct QualityReportSent { bool ok; };
struct DigitReceived { std::optional<char> digit; uint8_t event; std::optional<util::Duration> held; DigitSource source; };
struct Progress { ProgressEvent detection; };
// `peer`: whether the far end's keying was checked (a DTLS fingerprint).
struct Secured { sdp::CryptoSuite suite; bool peer; };
struct PathChosen { util::SocketAddress local; util::SocketAddress remote; };
struct Failed { EngineError error; };
struct RecordingStopped { EngineError reason; util::Duration written; };
struct Unjoined {};
struct TextReceived { std::string text; uint32_t missing; };
}  // namespace media_events

using MediaEvent =
    std::variant<media_events::Started, media_events::Changed, media_events::Stalled, media_events::Resumed,
                 media_events::Ended, media_events::QualityReportSent, media_events::DigitReceived,
                 media_events::Progress, media_events::Secured, media_events::PathChosen, media_events::Failed,
                 media_events::RecordingStopped, media_events::Unjoined, media_events::TextReceived>;

inline constexpr size_t kMediaEventVariants = 14;
static_assert(std::variant_size_v<MediaEvent> == kMediaEventVariants);

}  // namespace tavrin::engine
