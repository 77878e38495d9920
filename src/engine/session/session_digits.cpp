// Digits a call sends through its media (named events or tones), stopping
// them, the dialling report, the RFC 4733 sender's frame and the consent tone.
#include <algorithm>
#include <limits>

#include "engine/consent_tone_check.hpp"
#include "engine/engine_errors.hpp"
#include "engine/session/call_media_session.hpp"

namespace tavrin::engine {
namespace {

constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

// Fractions of a millisecond are dropped, so 1.9999 s gives 1999. A duration too long for 32 bits
// gives their maximum instead of wrapping to a short one.
uint32_t whole_millis(util::Duration duration) {
  const uint64_t secs = duration.secs();
  if (secs > kMaxU32 / 1000) return static_cast<uint32_t>(kMaxU32);
  return static_cast<uint32_t>(std::min<uint64_t>(secs * 1000 + duration.subsec_nanos() / 1'000'000, kMaxU32));
}

// Both limits are allowed values. The check sees whole milliseconds, so a length less than one
// above the maximum still passes, while one just under the minimum is refused.
std::expected<void, EngineError> check_digit_length(util::Duration duration) {
  const uint32_t millis = whole_millis(duration);
  if (millis < CallMediaSession::kMinDigitMillis) {
    return std::unexpected(
        engine_errors::digit_too_short(duration, util::Duration::from_millis(CallMediaSession::kMinDigitMillis)));
  }
  if (millis > CallMediaSession::kMaxDigitMillis) {
    return std::unexpected(
        engine_errors::digit_too_long(duration, util::Duration::from_millis(CallMediaSession::kMaxDigitMillis)));
  }
  return {};
}

// Every key of the text, or the first character that is none.
std::expected<size_t, EngineError> count_keys(std::string_view digits) {
  // next_keypad_digit moves the position on; an empty result marks the end of the text, so a text
  // without keys counts zero.
  size_t position = 0;
  size_t count = 0;
  for (;;) {
    auto digit = next_keypad_digit(digits, position);
    if (!digit) return std::unexpected(std::move(digit.error()));
    if (!*digit) return count;
    ++count;
  }
}

}  // namespace

std::expected<size_t, EngineError> CallMediaSession::send_dtmf(std::string_view digits, util::Duration duration) {
  // The whole text, the length and the room in the queue are checked before the first digit is
  // queued, so a refused call leaves nothing half dialled.
  auto count = count_keys(digits);
  if (!count) return std::unexpected(std::move(count.error()));
  // Without a payload type for named events the digits are sent as tones in the audio.
  if (!telephone_event_payload_type_) return queue_dtmf_digits(digits, duration);
  if (auto length = check_digit_length(duration); !length) return std::unexpected(std::move(length.error()));
  if (sender_.queue().size() + *count > kMaxWaitingDigits) return std::unexpected(engine_errors::too_many_digits());
  const uint64_t rate = rtp_.clock_rate();
  const uint64_t micros = std::min<uint64_t>(duration.secs(), kMaxU32) * 1'000'000 + duration.subsec_nanos() / 1000;
  // The sender counts in RTP clock ticks: 100 ms at 8000 Hz is 8000 * 100,000 / 1,000,000 = 800.
  const auto ticks = static_cast<uint32_t>(std::min<uint64_t>(rate * micros / 1'000'000, kMaxU32));
  size_t position = 0;
  // The text passed count_keys, so this second reading meets no bad character and stops at its
  // end.
  while (auto digit = next_keypad_digit(digits, position)) {
    if (!*digit) break;
    sender_.queue().push_back(EventDigit{.digit = **digit, .duration = ticks});
  }
  sender_.set_pause_length(static_cast<uint32_t>(rate * kToneGapMillis / 1000));
  return *count;
}

std::expected<size_t, EngineError> CallMediaSession::queue_dtmf_digits(std::string_view digits,
                                                                       util::Duration duration) {
  // Counted here too, so the checks also hold for a caller that does not come through send_dtmf.
  auto count = count_keys(digits);
  if (!count) return std::unexpected(std::move(count.error()));
  if (auto length = check_digit_length(duration); !length) return std::unexpected(std::move(length.error()));
  if (inband_digits_.size() + *count > kMaxWaitingDigits) return std::unexpected(engine_errors::too_many_digits());
  const uint32_t millis = whole_millis(duration);
  size_t position = 0;
  while (auto digit = next_keypad_digit(digits, position)) {
    if (!*digit) break;
    // Tone digits keep their length in milliseconds, not in RTP ticks as the named events do.
    inband_digits_.push_back(ToneDigit{.event = (*digit)->event_code(), .millis = millis});
  }
  return *count;
}

std::expected<std::optional<size_t>, EngineError> CallMediaSession::send_telephone_events(util::Instant) {
  // Until the keys are installed nothing can leave; the digits wait.
  if (rtp_.srtp_mode() == rtp::SrtpMode::AwaitingKeys) return std::nullopt;
  // No frame means that the sender has nothing to send now; that is an empty result and not an
  // error.
  const auto frame = sender_.next_frame(frame_ticks_, rtp_.next_timestamp());
  if (!frame) return std::nullopt;
  auto written = rtp_.send_telephone_event(frame->packet, *telephone_event_payload_type_, packet_buffer_);
  if (!written) {
    return std::unexpected(engine_errors::packet_too_long(rtp::kTelephoneEventPayloadLen, packet_buffer_.size()));
  }
  // A repeat also fills a frame's time, so the timestamp moves on by one frame. The marker is left
  // pending because RTP marks the first packet after a break in the audio.
  if (frame->repeat) {
    rtp_.skip_timestamp(frame_ticks_);
    rtp_.set_marker_pending(true);
  }
  return *written;
}

// Both ways of dialling are stopped, since digits can wait in either queue; replacing the
// generator also cuts off a tone that is sounding.
void CallMediaSession::stop_dialling() {
  sender_.stop();
  inband_digits_.clear();
  dtmf_generator_ = media::inband::DtmfGenerator{};
}

DiallingReport CallMediaSession::dialling() const {
  // A digit still sounding counts as dialling even with both queues empty, so `dialling` can be
  // true while `waiting` is zero.
  return DiallingReport{
      .dialling = sender_.busy() || !sender_.queue().empty() || !dtmf_generator_.finished() || !inband_digits_.empty(),
      .waiting = sender_.queue().size() + inband_digits_.size()};
}

std::expected<void, EngineError> CallMediaSession::set_consent_tone(std::optional<ConsentToneSettings> settings) {
  if (settings) {
    // Refused settings return before anything changes, so a tone already running goes on.
    if (auto checked = check_consent_tone(*settings); !checked) return checked;
  }
  consent_settings_ = settings;
  consent_tone_.reset();
  local_tone_.reset();
  // Outside a recording the settings are just stored. Absent settings end a running tone, as both
  // players were reset above.
  if (recording_) start_consent_tone();
  return {};
}

void CallMediaSession::start_consent_tone() {
  consent_tone_.reset();
  local_tone_.reset();
  if (!consent_settings_) return;
  const ConsentToneSettings& tone = *consent_settings_;
  const uint32_t on_ms = whole_millis(tone.length);
  // A length of 500 ms in an interval of 15 s gives 500 ms on and 14,500 ms off. A length beyond
  // the interval gives no pause, not a negative one.
  const uint32_t off_ms = whole_millis(tone.interval.saturating_sub(tone.length));
  consent_tone_.emplace(media::inband::TonePlayer::single_tone(tone_rate_, on_ms, off_ms, tone.frequency_hz,
                                                                tone.level_dbm0));
  if (tone.local) {
    // This end gets a player of its own with the same pattern, because a player keeps its own
    // position in the tone.
    local_tone_.emplace(media::inband::TonePlayer::single_tone(tone_rate_, on_ms, off_ms, tone.frequency_hz,
                                                                tone.level_dbm0));
  }
}

void CallMediaSession::setup_detectors(uint32_t rate, bool named_events) {
  AnalysisClock& clock = inband_.clock;
  // At an unchanged rate the detectors, the clock and the queued tones run on; only the DTMF
  // choice at the end is made again.
  if (rate != clock.audio_rate) {
    // The time is read before the sample count and the rates change, so the clock goes on from
    // where it stood and earlier times stay comparable.
    clock.base = clock.now();
    clock.samples = 0;
    // Audio at 8000 Hz is analysed as it is, any other rate at 16000: 48000 Hz gives 16000.
    clock.analysis_rate = rate == 8000 ? 8000 : 16000;
    clock.audio_rate = rate;
    inband_.unreported_digits.clear();
    // Dropped because it was built for the old rate; apply_dtmf_mode below makes a new one if the
    // mode still wants it.
    inband_.dtmf.reset();
    const bool wideband = inband_.wideband();
    if (ProgressAnalysis* progress = inband_.progress ? &*inband_.progress : nullptr) {
      const ProgressSettings& settings = progress->settings;
      // Only an analysis that was running is built again, so one that had already ended does not
      // come back with a rate change.
      if (progress->tones) progress->tones.emplace(wideband, settings.region, settings.tones);
      if (progress->machine && settings.detect_machine) {
        progress->machine.emplace(wideband, settings.machine);
        progress->machine_started = clock.now();
      }
      if (progress->beep && settings.listen_for_beep) {
        auto beep = media::inband::BeepTracker::create(
            wideband, {.beep_min_ms = settings.beep_min_ms, .beep_max_ms = settings.beep_max_ms,
                       .stability = settings.beep_drift});
        progress->beep.reset();
        // If the tracker cannot be created, beep detection stays off and the rest goes on.
        if (beep) progress->beep.emplace(std::move(*beep));
        progress->beep_started = clock.now();
      }
    }
    tone_rate_ = rate;
    // The generator and the waiting tone digits belong to the old rate and are dropped; digits
    // queued as named events are not touched.
    dtmf_generator_ = media::inband::DtmfGenerator{};
    inband_digits_.clear();
    const bool far = consent_tone_.has_value();
    const bool local = local_tone_.has_value();
    if (far || local) {
      // start_consent_tone goes by the settings and could start both players, so the one that was
      // not running before is taken away again. It needs the new tone_rate_ set above.
      start_consent_tone();
      if (!far) consent_tone_.reset();
      if (!local) local_tone_.reset();
    }
  }
  inband_.named_events = named_events;
  apply_dtmf_mode();
}

void CallMediaSession::set_dtmf_detection(DtmfDetectionMode mode) {
  inband_.mode = mode;
  apply_dtmf_mode();
}

void CallMediaSession::apply_dtmf_mode() {
  // Auto listens for tones only while named events are not in use; Always listens regardless.
  const bool listen = inband_.mode == DtmfDetectionMode::Always ||
                      (inband_.mode == DtmfDetectionMode::Auto && !inband_.named_events);
  if (!listen) {
    inband_.dtmf.reset();
    inband_.unreported_digits.clear();
  } else if (!inband_.dtmf) {
    inband_.dtmf.emplace(inband_.wideband());
    inband_.dtmf_origin = inband_.clock.samples;
  }
}

void CallMediaSession::detect_progress(std::optional<ProgressSettings> settings) {
  if (!settings) {
    inband_.progress.reset();
    return;
  }
  inband_.progress = progress_analysis(inband_, *settings);
}

void CallMediaSession::note_answer() {
  // The first answer counts; a repeated one would restart the machine detection and move the
  // answer time.
  if (!inband_.progress || inband_.progress->answered_at) return;
  ProgressAnalysis& progress = *inband_.progress;
  const util::Duration answered = inband_.clock.now();
  progress.answered_at = answered;
  if (progress.settings.detect_machine) {
    // Built anew at the answer, so nothing heard before it weighs in the judgement.
    progress.machine.emplace(inband_.wideband(), progress.settings.machine);
    progress.machine_started = answered;
  } else {
    // Without machine detection the call progress tones have served their purpose once the call is
    // answered.
    progress.tones.reset();
  }
}

}  // namespace tavrin::engine
