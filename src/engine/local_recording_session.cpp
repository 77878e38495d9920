// Starting, stopping and finishing a call's local recording.
#include "engine/local_recording_session.hpp"

#include "engine/engine_errors.hpp"
#include "engine/session/call_media_session.hpp"
#include "engine/session/codec_state.hpp"

namespace tavrin::engine {

// Ties a recording to a call's media session, which holds it from start until stop or the call's
// end. Both ways of ending take it out of the session before finishing it, so a failed finish is
// reported once and not repeated on the session.
std::expected<void, EngineError> start_local_recording(CallMediaSession& session,
                                                       std::unique_ptr<media::formats::RecordingOutput> file,
                                                       const LocalRecordingOptions& options) {
  if (session.recording()) return std::unexpected(engine_errors::already_recording());
  const auto serial = static_cast<uint32_t>(session.next_draw() >> 32);
  // The recording is stored only after a successful open, so a failure here leaves the session
  // without one.
  auto recording = LocalRecording::open(std::move(file), options, codec_decode_rate(session.codec()), serial);
  if (!recording) return std::unexpected(recording.error());
  session.set_recording(std::move(*recording));
  return {};
}

std::expected<void, EngineError> stop_local_recording(CallMediaSession& session) {
  std::unique_ptr<CaptureRecording> recording = session.take_recording();
  if (!recording) return std::unexpected(engine_errors::not_recording());
  return recording->finish();
}

std::optional<EngineError> finish_local_recording(CallMediaSession& session) {
  std::unique_ptr<CaptureRecording> recording = session.take_recording();
  // Having no recording is normal when a call ends, so unlike in stop_local_recording it is not an
  // error.
  if (!recording) return std::nullopt;
  auto finished = recording->finish();
  if (!finished) return std::move(finished.error());
  return std::nullopt;
}

}  // namespace tavrin::engine
