// The per-call switches of what a call's media listens for and plays: the
// recording consent tone, call-progress analysis and in-band DTMF detection,
// each kept in the call's record for media that starts later and applied at
// once to a running session under its lock; and the entry into a call's
// session for the digits the application sends through the media.
#include "engine/consent_tone_check.hpp"
#include "engine/engine.hpp"
#include "engine/engine_errors.hpp"
#include "engine/session/call_media_session.hpp"

namespace tavrin::engine {

std::expected<void, EngineError> check_consent_tone(const ConsentToneSettings& tone) {
  if (tone.frequency_hz < 300 || tone.frequency_hz > 3400) {
    return std::unexpected(engine_errors::consent_tone("frequency_hz is outside 300 to 3400"));
  }
  if (tone.level_dbm0 < -40 || tone.level_dbm0 > -3) {
    return std::unexpected(engine_errors::consent_tone("level_dbm0 is outside -40 to -3"));
  }
  if (tone.length < util::Duration::from_millis(50) || tone.length > util::Duration::from_secs(2)) {
    return std::unexpected(engine_errors::consent_tone("length is outside 50 ms to 2 s"));
  }
  if (tone.interval <= tone.length || tone.interval > util::Duration::from_secs(600)) {
    return std::unexpected(engine_errors::consent_tone("interval is not longer than a beep and at most ten minutes"));
  }
  return {};
}

std::expected<void, EngineError> Engine::change_call_media(
    uint32_t call, util::FunctionRef<void(CallMediaSettings&)> keep,
    util::FunctionRef<std::expected<void, EngineError>(CallMediaSession&)> apply) {
  EngineCall* record = this->call(call);
  if (record == nullptr) return std::unexpected(engine_errors::no_such_call());
  keep(record->media_settings);
  auto found = media_.find(call);
  auto* session = found == media_.end() ? nullptr : dynamic_cast<CallMediaSession*>(found->second.get());
  if (session == nullptr) return {};
  EngineHold hold(*session);
  if (!hold.usable()) return {};
  return apply(*session);
}

std::expected<void, EngineError> Engine::set_consent_tone(uint32_t call, std::optional<ConsentToneSettings> tone) {
  if (tone) {
    if (auto checked = check_consent_tone(*tone); !checked) return checked;
  }
  return change_call_media(
      call, [&](CallMediaSettings& settings) { settings.consent_tone = tone; },
      [&](CallMediaSession& session) { return session.set_consent_tone(tone); });
}

std::expected<void, EngineError> Engine::detect_progress(uint32_t call, std::optional<ProgressSettings> settings) {
  return change_call_media(
      call, [&](CallMediaSettings& kept) { kept.progress = settings; },
      [&](CallMediaSession& session) -> std::expected<void, EngineError> {
        session.detect_progress(settings);
        return {};
      });
}

std::expected<void, EngineError> Engine::set_dtmf_detection(uint32_t call, DtmfDetectionMode mode) {
  return change_call_media(
      call, [&](CallMediaSettings& settings) { settings.dtmf_detection = mode; },
      [&](CallMediaSession& session) -> std::expected<void, EngineError> {
        session.set_dtmf_detection(mode);
        return {};
      });
}

std::optional<MediaEntry> Engine::lock_call_media(uint32_t call) {
  auto found = media_.find(call);
  if (found == media_.end() || dynamic_cast<CallMediaSession*>(found->second.get()) == nullptr) return std::nullopt;
  auto entered = enter_upgraded_media(found->second);
  if (!entered) return std::nullopt;
  return std::move(*entered);
}

}  // namespace tavrin::engine
