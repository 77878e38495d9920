// Debug texts of MediaEvent: every variant's name in declaration order, the
// progress detections, statistics records and nested engine and agent errors.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

#include "core/sdp/crypto.hpp"
#include "engine/engine_errors.hpp"
#include "engine/media_event_debug.hpp"
#include "ua/agent_errors.hpp"

namespace tavrin::engine {
namespace {

using util::Duration;

// Pins the debug text of media events: names, nested values and the full statistics record. The
// first test walks the variant's alternatives by index at compile time and compares each one it
// can default-construct with the name at that index in this array; the other tests compare whole
// strings for chosen values. The array's order is therefore that of the MediaEvent declaration. A
// name too many doesn't compile, while one too few leaves an empty entry at the end, which a named
// alternative's text doesn't match.
constexpr std::array<std::string_view, kMediaEventVariants> kNames = {
    "Started", "Changed",  "Stalled",    "Resumed", "Ended",            "QualityReportSent", "DigitReceived",
    "Progress", "Secured", "PathChosen", "Failed",  "RecordingStopped", "Unjoined",          "TextReceived"};

template <size_t... I>
void check_names(std::index_sequence<I...>) {
  // The index arrives as the type of an argument, so it is a constant inside the lambda and can
  // select the alternative; a plain size_t parameter could not. The fold below calls this once for
  // each index.
  auto one = [&]<size_t Index>(std::integral_constant<size_t, Index>) {
    using Alternative = std::variant_alternative_t<Index, MediaEvent>;
    // Alternatives without a default constructor are skipped, since building one from its index
    // alone would not compile, so this test says nothing about their names.
    if constexpr (std::is_default_constructible_v<Alternative>) {
      const std::string text = debug_text(MediaEvent{std::in_place_index<Index>});
      const std::string_view name = kNames[Index];
      // Accepts three shapes: a bare name such as Unjoined, fields in braces, or a value in
      // parentheses. The separator after the name keeps a longer name that merely begins the same
      // way from passing.
      EXPECT_TRUE(text == name || text.starts_with(std::string(name) + " { ") ||
                  text.starts_with(std::string(name) + "("))
          << "variant " << Index << " wrote " << text;
    }
  };
  (one(std::integral_constant<size_t, I>{}), ...);
}

TEST(MediaEventDebug, VariantsAreNamedInDeclarationOrder) {
  check_names(std::make_index_sequence<kMediaEventVariants>());
}

TEST(MediaEventDebug, Examples) {
  using namespace media_events;
  struct Case {
    MediaEvent event;
    std::string text;
  };
  // Durations here go no higher than seconds and keep a fraction: 2500 ms is 2.5s, and 61 seconds
  // stays 61s. Optional values are wrapped in Some or written None. Inside text the double quote
  // and newline are escaped, and 1000.0f keeps its .0.
  const std::vector<Case> cases = {
      {Stalled{Duration::from_millis(2500)}, "Stalled { silent_for: 2.5s }"},
      {Started{media::CodecKind::L16_8000, MediaDirection::RecvOnly},
       "Started { codec: L16Narrowband, direction: RecvOnly }"},
      {DigitReceived{std::nullopt, 16, Duration::from_nanos(100), DigitSource::InBand},
       "DigitReceived { digit: None, event: 16, held: Some(100ns), source: InBand }"},
      {DigitReceived{'*', 10, std::nullopt, DigitSource::Rtp},
       "DigitReceived { digit: Some('*'), event: 10, held: None, source: Rtp }"},
      {Secured{sdp::CryptoSuite::Aes256CmHmacSha1_80, true}, "Secured { suite: Aes256Cm80, peer: true }"},
      {PathChosen{*util::SocketAddress::parse("10.0.0.2:4000"), *util::SocketAddress::parse("[2001:db8::2]:5004")},
       "PathChosen { local: 10.0.0.2:4000, remote: [2001:db8::2]:5004 }"},
      // The media event, the engine error's arm, then the agent error.
      {Failed{engine_errors::signalling(ua::agent_errors::no_such_account())}, "Failed(Signalling(NoSuchAccount))"},
      {RecordingStopped{engine_errors::recording(IoErrorKind::StorageFull), Duration::from_secs(61)},
       "RecordingStopped { reason: Recording(StorageFull), written: 61s }"},
      {Unjoined{}, "Unjoined"},
      {TextReceived{"he said \"hi\"\n", 2}, "TextReceived { text: \"he said \\\"hi\\\"\\n\", missing: 2 }"},
      {Progress{progress::Tone{ProgressTone::Ringback, Duration::from_millis(40)}},
       "Progress(Tone { tone: Ringback, at: 40ms })"},
      {Progress{progress::SpecialInformation{{913.8f, 1370.6f, 1776.7f},
                                             {Duration::from_millis(330), Duration::from_millis(330),
                                              Duration::from_millis(330)},
                                             Duration::from_secs(1)}},
       "Progress(SpecialInformation { frequencies: [913.8, 1370.6, 1776.7], durations: [330ms, 330ms, 330ms], at: 1s "
       "})"},
      {Progress{progress::AnsweredBy{AmdVerdict::Machine, AmdReason::LongGreeting, Duration::from_secs(3),
                                     Duration::from_millis(200), Duration::from_millis(2800), 9}},
       "Progress(AnsweredBy { verdict: Machine, reason: LongGreeting, after: 3s, initial_silence: 200ms, greeting: "
       "2.8s, words: 9 })"},
      {Progress{progress::Beep{1000.0f, Duration::from_secs(5), Duration::from_millis(250)}},
       "Progress(Beep { frequency_hz: 1000.0, ended: 5s, length: 250ms })"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_text(c.event), c.text);
}

TEST(MediaEventDebug, EndedWritesTheWholeStatistics) {
  StreamStatistics statistics;
  statistics.codec = media::CodecKind::Opus;
  statistics.quality.received = 500;
  statistics.quality.jitter = Duration::from_micros(1500);
  // 0.25 is exact in a float, so the text is the same short decimal.
  statistics.quality.loss_rate = 0.25f;
  // The interval comes first when the value is built, but the text writes generic_nack first: true
  // and false are generic_nack and reduced_size.
  statistics.feedback = rtp::Negotiated{Duration::from_millis(100), true, false};
  rtp::VoipMetricsBlock metrics;
  metrics.ssrc = 7;
  metrics.signal_level_dbm0 = -20;
  // The first two numbers come out as words, 3 as Standard and 2 as NonAdaptive, and the third
  // stays the number 1.
  metrics.rx_config = rtp::RxConfig{3, 2, 1};
  statistics.voip_metrics = metrics;
  EXPECT_EQ(
      debug_text(MediaEvent{media_events::Ended{statistics}}),
      "Ended(StreamStatistics { codec: Opus, quality: Quality { received: 500, lost: 0, discarded_late: 0, "
      "discarded_overflow: 0, duplicates: 0, reordered: 0, shrunk: 0, stretched: 0, underruns: 0, silenced: 0, "
      "delay: 0ns, target_delay: 0ns, jitter: 1.5ms, loss_rate: 0.25 }, round_trip: None, packets_sent: 0, "
      "octets_sent: 0, fec_recovered: 0, silent_for: 0ns, voip_metrics: Some(VoipMetricsBlock { ssrc: 7, loss_rate: "
      "0, discard_rate: 0, burst_density: 0, gap_density: 0, burst_duration_ms: 0, gap_duration_ms: 0, "
      "round_trip_delay_ms: 0, end_system_delay_ms: 0, signal_level_dbm0: -20, noise_level_dbm0: 0, rerl_db: 0, "
      "gmin: 0, r_factor: 0, ext_r_factor: 0, mos_lq: 0, mos_cq: 0, rx_config: RxConfig { plc: Standard, jba: "
      "NonAdaptive, jb_rate: 1 }, jb_nominal_ms: 0, jb_maximum_ms: 0, jb_abs_max_ms: 0 }), feedback: "
      "Some(Negotiated { generic_nack: true, trr_interval: 100ms, reduced_size: false }), feedback_counts: "
      "FeedbackCounts { nacks_sent: 0, packets_nacked: 0, nacks_received: 0, packets_asked_for: 0, early_packets: 0, "
      "reduced_size_packets: 0, suppressed: 0 } })");
}

TEST(MediaEventDebug, CodecKindsDisplayTheirInterfaceNames) {
  using media::CodecKind;
  // These names differ from the debug names: L16_8000 is L16/8000 here and L16Narrowband in the
  // Started example, and Opus is written in lower case. One can't stand in for the other.
  const std::vector<std::pair<CodecKind, std::string>> codecs = {
      {CodecKind::Pcmu, "PCMU"}, {CodecKind::Pcma, "PCMA"},         {CodecKind::G722, "G722"},
      {CodecKind::G729, "G729"}, {CodecKind::Opus, "opus"},         {CodecKind::L16_8000, "L16/8000"},
      {CodecKind::L16_16000, "L16/16000"}};
  for (const auto& [codec, text] : codecs) EXPECT_EQ(media::codec_kind_text(codec), text);
}

}  // namespace
}  // namespace tavrin::engine
