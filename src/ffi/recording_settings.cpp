// Recording settings from the interface's options.
#include "ffi/recording_settings.hpp"

#include "ffi/config_common.hpp"
#include "ffi/error_status.hpp"

namespace tavrin::ffi {

// Only converts and refuses nothing. The two choices become flags, so WAV is ogg_opus false and a
// mixed layout is stereo false.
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

Read<engine::LocalRecordingOptions> read_recording_settings(const tavrin_recording_options_t* options) {
  // Null has to be refused here, because check_recording_options accepts it and answers with the
  // defaults.
  if (options == nullptr) return invalid_argument("tavrin_recording_options is null");
  TAVRIN_TRY_READ(read, check_recording_options(options));
  engine::LocalRecordingOptions settings = recording_settings_from_options(*read);
  // The settings are checked after conversion, so the engine judges exactly the values that are
  // returned.
  TAVRIN_TRY(check_recording_settings(settings));
  return settings;
}

}  // namespace tavrin::ffi
