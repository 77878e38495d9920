// Building the engine of a new stack.
#include "ffi/stack_engine.hpp"

#include "engine/engine.hpp"
#include "ffi/config_stack.hpp"

namespace tavrin::ffi {

std::unique_ptr<engine::Engine> build_stack_engine(const StackConfig& config, util::Instant creation) {
  engine::EngineSettings settings;
  settings.call_defaults = config.media;
  settings.media_defaults.stall_after = config.media_stall;
  settings.media_defaults.silence_suppression = config.silence_suppression;
  settings.media_defaults.dtmf_detection = config.dtmf_detection == DtmfDetection::Never ? engine::DtmfDetectionMode::Off
                                           : config.dtmf_detection == DtmfDetection::Always
                                               ? engine::DtmfDetectionMode::Always
                                               : engine::DtmfDetectionMode::Auto;
  settings.media_defaults.held_audio_frames = config.held_audio == HeldAudio::Application;
  // Without media_clock_unix_seconds the clock reads 0 until the application
  // gives the time of day.
  settings.wall_clock = engine::WallClock{config.media.media_clock_ntp.value_or(0), creation};
  settings.media_seed = config.media_seed.clone();
  settings.rtp_ports = config.rtp_ports;
  return std::make_unique<engine::Engine>(std::move(settings));
}

}  // namespace tavrin::ffi
