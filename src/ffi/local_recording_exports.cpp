// Recording a call's audio to a file: tavrin_media_record_start (WAV, both
// directions mixed, at the call's rate), tavrin_media_record_start_with (the
// format, layout, rate, bitrate and checkpoint of a tavrin_recording_options_t),
// tavrin_media_record_state and tavrin_media_record_stop. The options are
// checked before the handle is looked at, and a running recording is
// refused before the file is touched; the file is made by the one recording
// opener (the owner's alone).
#include <cstdint>
#include <optional>
#include <string>

#include "engine/engine_errors.hpp"
#include "engine/local_recording.hpp"
#include "engine/local_recording_session.hpp"
#include "engine/recording_file.hpp"
#include "engine/session/call_media_session.hpp"
#include "ffi/config_common.hpp"
#include "ffi/error_status.hpp"
#include "ffi/media_frame.hpp"
#include "ffi/panic.hpp"
#include "ffi/records_checks.hpp"
#include "ffi/records_versioned.hpp"
#include "ffi/recording_settings.hpp"
#include "tavrin.h"

namespace tavrin::ffi {
namespace {

Outcome open_call_recording(uint64_t media, const std::string& path, const engine::LocalRecordingOptions& settings) {
  return media_frame(media, std::nullopt, [&](MediaCall& call) -> Outcome {
    if (call.session.recording()) return std::unexpected(engine_error_status(engine::engine_errors::already_recording()));
    auto file = engine::open_recording_file(path);
    if (!file) return invalid_argument(std::move(file.error().sentence));
    return engine_outcome(engine::start_local_recording(call.session, std::move(*file), settings));
  });
}

uint32_t record_start(uint64_t media, const char* path, size_t path_len) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(name, check_recording_path(path, path_len));
    return open_call_recording(media, *name, recording_settings_from_options(RecordingOptions{}));
  });
}

uint32_t record_start_with(uint64_t media, const char* path, size_t path_len,
                           const tavrin_recording_options_t* options) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(name, check_recording_path(path, path_len));
    TAVRIN_TRY_READ(settings, read_recording_settings(options));
    return open_call_recording(media, *name, *settings);
  });
}

uint32_t record_state(uint64_t media, uint32_t* out_running, uint64_t* out_recorded_ms) {
  return run_export([&]() -> Outcome {
    std::optional<util::Duration> recorded;
    TAVRIN_TRY(media_frame(media, std::nullopt, [&](MediaCall& call) -> Outcome {
      recorded = call.session.recording_duration();
      return {};
    }));
    if (out_running != nullptr) *out_running = recorded ? 1 : 0;
    if (out_recorded_ms != nullptr) *out_recorded_ms = recorded ? recorded->as_millis() : 0;
    return {};
  });
}

uint32_t record_stop(uint64_t media) {
  return run_export([&]() -> Outcome {
    return media_frame(media, std::nullopt, [&](MediaCall& call) -> Outcome {
      return engine_outcome(engine::stop_local_recording(call.session));
    });
  });
}

}  // namespace
}  // namespace tavrin::ffi

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_record_start(tavrin_handle_t media, const char* path,
                                                           size_t path_len) {
  return tavrin::ffi::record_start(media, path, path_len);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_record_start_with(tavrin_handle_t media, const char* path,
                                                                size_t path_len,
                                                                const tavrin_recording_options_t* options) {
  return tavrin::ffi::record_start_with(media, path, path_len, options);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_record_state(tavrin_handle_t media, uint32_t* out_running,
                                                           uint64_t* out_recorded_ms) {
  return tavrin::ffi::record_state(media, out_running, out_recorded_ms);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_record_stop(tavrin_handle_t media) {
  return tavrin::ffi::record_stop(media);
}
