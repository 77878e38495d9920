// A call's local recording on its media session: started over an opened
// file at the rate the call's codec decodes at, stopped with the result of
// finishing the file, and finished when the call ends.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "engine/engine_error.hpp"
#include "engine/local_recording.hpp"
#include "media/formats/recording_output.hpp"

namespace tavrin::engine {

class CallMediaSession;

// AlreadyRecording when one runs (the file is dropped); otherwise the Ogg
// serial is the upper half of the session's next draw, the recording opens
// at the codec's decode rate and is stored (which starts the consent tone).
std::expected<void, EngineError> start_local_recording(CallMediaSession& session,
                                                       std::unique_ptr<media::formats::RecordingOutput> file,
                                                       const LocalRecordingOptions& options);
// NotRecording when none runs; otherwise the recording leaves the session
// first and finishing its file gives the result.
std::expected<void, EngineError> stop_local_recording(CallMediaSession& session);
// The call's media ended: the recording is finished; its failure, if any.
std::optional<EngineError> finish_local_recording(CallMediaSession& session);

}  // namespace tavrin::engine
