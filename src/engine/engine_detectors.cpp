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

CallMediaSession* Engine::running_session(uint32_t call) const {
  auto found = media_.find(call);
  if (found == media_.end()) return nullptr;
  return dynamic_cast<CallMediaSession*>(found->second.get());
}

std::expected<void, EngineError> Engine::set_consent_tone(uint32_t call, std::optional<ConsentToneSettings> tone) {
  if (tone) {
    if (auto checked = check_consent_tone(*tone); !checked) return checked;
  }
  EngineCall* record = this->call(call);
  if (record == nullptr) return std::unexpected(engine_errors::no_such_call());
  record->media_settings.consent_tone = tone;
  CallMediaSession* session = running_session(call);
  if (session == nullptr) return {};
  EngineHold hold(*session);
  if (!hold.usable()) return {};
  return session->set_consent_tone(tone);
}

std::expected<void, EngineError> Engine::detect_progress(uint32_t call, std::optional<ProgressSettings> settings) {
  EngineCall* record = this->call(call);
  if (record == nullptr) return std::unexpected(engine_errors::no_such_call());
  record->media_settings.progress = settings;
  CallMediaSession* session = running_session(call);
  if (session == nullptr) return {};
  EngineHold hold(*session);
  if (hold.usable()) session->detect_progress(std::move(settings));
  return {};
}

std::expected<void, EngineError> Engine::set_dtmf_detection(uint32_t call, DtmfDetectionMode mode) {
  EngineCall* record = this->call(call);
  if (record == nullptr) return std::unexpected(engine_errors::no_such_call());
  record->media_settings.dtmf_detection = mode;
  CallMediaSession* session = running_session(call);
  if (session == nullptr) return {};
  EngineHold hold(*session);
  if (hold.usable()) session->set_dtmf_detection(mode);
  return {};
}

std::optional<MediaEntry> Engine::lock_call_media(uint32_t call) {
  auto found = media_.find(call);
  if (found == media_.end() || dynamic_cast<CallMediaSession*>(found->second.get()) == nullptr) return std::nullopt;
  auto entered = enter_upgraded_media(found->second);
  if (!entered) return std::nullopt;
  return std::move(*entered);
}

}  // namespace tavrin::engine
