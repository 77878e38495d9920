// The recording settings of a checked tavrin_recording_options_t, shared by
// the recordings of a call's media and of a local conference's mix.
#pragma once

#include "engine/local_recording.hpp"
#include "ffi/records_checks.hpp"
#include "ffi/status.hpp"

namespace tavrin::ffi {

engine::LocalRecordingOptions recording_settings_from_options(const RecordingOptions& options);

// The rate and bitrate as far as they can be told without the audio's own
// rate: as if it were 8000 Hz, so that an absent rate passes (status 1 with
// the recording's sentence).
Outcome check_recording_settings(const engine::LocalRecordingOptions& settings);

}  // namespace tavrin::ffi
