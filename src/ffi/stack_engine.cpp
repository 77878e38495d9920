// Building the engine of a new stack.
#include "ffi/stack_engine.hpp"

#include "engine/engine.hpp"
#include "ffi/config_stack.hpp"

namespace tavrin::ffi {

std::unique_ptr<engine::Engine> build_stack_engine(const StackConfig& config, util::Instant creation) {
  engine::EngineSettings settings;
  settings.call_defaults = config.media;
  // Without media_clock_unix_seconds the clock reads 0 until the application
  // gives the time of day.
  settings.wall_clock = engine::WallClock{config.media.media_clock_ntp.value_or(0), creation};
  settings.media_seed = config.media_seed.clone();
  settings.rtp_ports = config.rtp_ports;
  return std::make_unique<engine::Engine>(std::move(settings));
}

}  // namespace tavrin::ffi
