// Debug texts of MediaEvent, variant by variant, and of what it carries.
#include "engine/media_event_debug.hpp"

#include <array>

#include "core/sdp/crypto.hpp"
#include "rtp/statistics_debug.hpp"
#include "util/debug_writer.hpp"

namespace tavrin::media {

// Builds debug text for a media event by appending to one string. debug_text starts the string,
// and std::visit picks the write overload for the alternative held, which names the event and
// hands over its fields in order. Enumerations are turned into names through fixed tables, and a
// Progress event carries a second variant that is visited in the same way. The overloads live in
// the namespaces of the types they print, so argument-dependent lookup can find them.
void debug_append(std::string& out, CodecKind codec) {
  static constexpr std::array<std::string_view, 7> kNames = {"Pcmu", "Pcma",          "G722",       "G729",
                                                             "Opus", "L16Narrowband", "L16Wideband"};
  util::debug_enum(out, codec, kNames);
}

}  // namespace tavrin::media

namespace tavrin::sdp {

// An array with fewer names than its size still compiles and leaves empty ones at the end, so the
// size and the list have to change together.
void debug_append(std::string& out, CryptoSuite suite) {
  static constexpr std::array<std::string_view, 7> kNames = {"AesCm80",    "AesCm32",       "AesF8",
                                                             "Aes256Cm80", "Aes256Cm32",    "AeadAes128Gcm",
                                                             "AeadAes256Gcm"};
  util::debug_enum(out, suite, kNames);
}

}  // namespace tavrin::sdp

namespace tavrin::engine {

using util::DebugRecord;

// The names follow the order of the enumerators, from SendRecv at 0 to Inactive at 3. A value
// inserted in the middle of the enumeration needs its name at the same place here.
void debug_append(std::string& out, MediaDirection value) {
  static constexpr std::array<std::string_view, 4> kNames = {"SendRecv", "SendOnly", "RecvOnly", "Inactive"};
  util::debug_enum(out, value, kNames);
}
void debug_append(std::string& out, DigitSource value) {
  static constexpr std::array<std::string_view, 3> kNames = {"Rtp", "Info", "InBand"};
  util::debug_enum(out, value, kNames);
}
// The last name is also that of a progress event: as a ProgressTone it is a value inside a Tone
// record, while the event is a record with frequencies and durations.
void debug_append(std::string& out, ProgressTone value) {
  static constexpr std::array<std::string_view, 6> kNames = {"Dial",       "Ringback",    "Busy",
                                                             "Congestion", "CallWaiting", "SpecialInformation"};
  util::debug_enum(out, value, kNames);
}
void debug_append(std::string& out, AmdVerdict value) {
  static constexpr std::array<std::string_view, 3> kNames = {"Human", "Machine", "NotSure"};
  util::debug_enum(out, value, kNames);
}
void debug_append(std::string& out, AmdReason value) {
  static constexpr std::array<std::string_view, 5> kNames = {"ShortGreeting", "TooManyWords", "LongGreeting",
                                                             "InitialSilence", "Timeout"};
  util::debug_enum(out, value, kNames);
}

// The order of the calls is the order in which the fields are handed over, and finish has to end
// the chain.
void debug_append(std::string& out, const StreamStatistics& value) {
  DebugRecord(out, "StreamStatistics")
      .field("codec", value.codec)
      .field("quality", value.quality)
      .field("round_trip", value.round_trip)
      .field("packets_sent", value.packets_sent)
      .field("octets_sent", value.octets_sent)
      .field("fec_recovered", value.fec_recovered)
      .field("silent_for", value.silent_for)
      .field("voip_metrics", value.voip_metrics)
      .field("feedback", value.feedback)
      .field("feedback_counts", value.feedback_counts)
      .finish();
}

std::string debug_text(const MediaEvent& event) {
  std::string out;
  // MediaEvent is an alias of std::variant and not a type of this namespace, so the call names the
  // namespace that holds its overload.
  media_events::debug_append(out, event);
  return out;
}

namespace progress {

namespace {

// One overload per alternative of ProgressEvent. The visit in debug_append calls write for each of
// them, so an alternative added without an overload stops the build.
void write(std::string& out, const Tone& e) { DebugRecord(out, "Tone").field("tone", e.tone).field("at", e.at).finish(); }
void write(std::string& out, const SpecialInformation& e) {
  DebugRecord(out, "SpecialInformation")
      .field("frequencies", e.frequencies)
      .field("durations", e.durations)
      .field("at", e.at)
      .finish();
}
void write(std::string& out, const AnsweredBy& e) {
  DebugRecord(out, "AnsweredBy")
      .field("verdict", e.verdict)
      .field("reason", e.reason)
      .field("after", e.after)
      .field("initial_silence", e.initial_silence)
      .field("greeting", e.greeting)
      .field("words", e.words)
      .finish();
}
void write(std::string& out, const Beep& e) {
  DebugRecord(out, "Beep")
      .field("frequency_hz", e.frequency_hz)
      .field("ended", e.ended)
      .field("length", e.length)
      .finish();
}

}  // namespace

// The generic lambda is instantiated for each alternative, and overload resolution on the concrete
// type selects the matching write.
void debug_append(std::string& out, const ProgressEvent& event) {
  std::visit([&out](const auto& variant) { write(out, variant); }, event);
}

}  // namespace progress

namespace media_events {

namespace {

void write(std::string& out, const Started& e) {
  DebugRecord(out, "Started").field("codec", e.codec).field("direction", e.direction).finish();
}
void write(std::string& out, const Changed& e) {
  DebugRecord(out, "Changed").field("codec", e.codec).field("direction", e.direction).finish();
}
void write(std::string& out, const Stalled& e) { DebugRecord(out, "Stalled").field("silent_for", e.silent_for).finish(); }
void write(std::string& out, const Resumed& e) { DebugRecord(out, "Resumed").field("silent_for", e.silent_for).finish(); }
// The single payload is passed without a field name, unlike the records around it.
void write(std::string& out, const Ended& e) { util::debug_tuple(out, "Ended", e.statistics); }
void write(std::string& out, const QualityReportSent& e) {
  DebugRecord(out, "QualityReportSent").field("ok", e.ok).finish();
}
// digit and held are optional and are passed on even when empty, so the record is given the same
// four fields for every source.
void write(std::string& out, const DigitReceived& e) {
  DebugRecord(out, "DigitReceived")
      .field("digit", e.digit)
      .field("event", e.event)
      .field("held", e.held)
      .field("source", e.source)
      .finish();
}
// The payload is itself a variant. Its debug_append is in namespace progress, which is associated
// with ProgressEvent through the types of its alternatives.
void write(std::string& out, const Progress& e) { util::debug_tuple(out, "Progress", e.detection); }
void write(std::string& out, const Secured& e) {
  DebugRecord(out, "Secured").field("suite", e.suite).field("peer", e.peer).finish();
}
void write(std::string& out, const PathChosen& e) {
  DebugRecord(out, "PathChosen").field("local", e.local).field("remote", e.remote).finish();
}
void write(std::string& out, const Failed& e) { util::debug_tuple(out, "Failed", e.error); }
void write(std::string& out, const RecordingStopped& e) {
  DebugRecord(out, "RecordingStopped").field("reason", e.reason).field("written", e.written).finish();
}
// There are no fields to show, so the bare name is the whole text.
void write(std::string& out, const Unjoined&) { out += "Unjoined"; }
void write(std::string& out, const TextReceived& e) {
  DebugRecord(out, "TextReceived").field("text", e.text).field("missing", e.missing).finish();
}

}  // namespace

// A new alternative of MediaEvent needs a write overload above as well as a new count in
// kMediaEventVariants; without either one the build fails.
void debug_append(std::string& out, const MediaEvent& event) {
  std::visit([&out](const auto& variant) { write(out, variant); }, event);
}

}  // namespace media_events

}  // namespace tavrin::engine
