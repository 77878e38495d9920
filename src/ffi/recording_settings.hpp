// The recording settings of a checked tavrin_recording_options_t, shared by
// the recordings of a call's media and of a local conference's mix.
#pragma once

#include "engine/local_recording.hpp"
#include "ffi/arguments.hpp"
#include "ffi/records_checks.hpp"
#include "ffi/status.hpp"

namespace tavrin::ffi {

engine::LocalRecordingOptions recording_settings_from_options(const RecordingOptions& options);

// The rate and bitrate as far as they can be told without the audio's own
// rate: as if it were 8000 Hz, so that an absent rate passes (status 1 with
// the recording's sentence).
Outcome check_recording_settings(const engine::LocalRecordingOptions& settings);

// A caller's options record read, turned into settings and checked: null
// refused with "tavrin_recording_options is null", then the record's own
// checks, then check_recording_settings.
Read<engine::LocalRecordingOptions> read_recording_settings(const tavrin_recording_options_t* options);

}  // namespace tavrin::ffi
