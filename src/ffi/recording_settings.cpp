// Recording settings from the interface's options.
#include "ffi/recording_settings.hpp"

#include "ffi/error_status.hpp"

namespace tavrin::ffi {

engine::LocalRecordingOptions recording_settings_from_options(const RecordingOptions& options) {
  return engine::LocalRecordingOptions{
      .rate = options.sample_rate,
      .bitrate = options.bitrate,
      .checkpoint = util::Duration::from_millis(options.checkpoint_ms),
      .ogg_opus = options.format == RecordingFormat::OggOpus,
      .stereo = options.layout == RecordingLayout::Stereo,
  };
}

Outcome check_recording_settings(const engine::LocalRecordingOptions& settings) {
  auto checked = engine::validate_recording_options(settings, 8000);
  if (!checked) return std::unexpected(engine_error_status(checked.error()));
  return {};
}

}  // namespace tavrin::ffi
