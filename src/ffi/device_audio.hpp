// The audio device engine a device-mode stack owns, put together over a
// platform backend: every packet its pump's participants produce goes to the
// application's audio_transmit_callback as one tavrin_audio_transmit_t, and
// a call's media is boxed as a participant by the call-media adapter, so a
// call whose media starts joins the pump at the poll's audio step and leaves
// it when its media ends.
#pragma once

#include <memory>

#include "audio/audio_pump.hpp"
#include "audio/device_engine.hpp"
#include "tavrin.h"

namespace tavrin::ffi {

struct DeviceAudioSetup {
  audio::AudioEngineConfig engine;
  std::shared_ptr<audio::SharedBackend> backend;
  // Instants on the stack's timeline, read on the pump's thread once per frame.
  audio::EngineClock clock;
  tavrin_audio_transmit_callback_t transmit = nullptr;
  void* transmit_user_data = nullptr;
};

// Hands each packet to `callback` with `user_data`, on the pump's thread:
// `call` is the participant's key, the destination's text and the payload
// are readable until the callback returns.
std::unique_ptr<audio::TransmitSink> application_transmit_sink(tavrin_audio_transmit_callback_t callback,
                                                               void* user_data);

// The engine with its pump launcher, a transmit sink over the callback (built
// again after a pump that lost it) and the call-media adapter installed.
std::shared_ptr<audio::DeviceEngine> make_device_engine(DeviceAudioSetup setup);

}  // namespace tavrin::ffi
