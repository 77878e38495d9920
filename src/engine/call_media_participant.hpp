// A call's media session as a participant of the audio device engine's
// pump. The participant holds the session weakly and keeps no audio state of
// its own: every operation enters the session (upgrade, this thread's held
// set, the lock, not ended) and answers gone when it cannot, so a released or
// ended call drops out at the pump's next pass. Packets reach the sink only
// after the session is unlocked, so the application's transmit callback may
// call the media functions of the same call.
#pragma once

#include <memory>

#include "audio/audio_engine.hpp"
#include "audio/pump_command.hpp"
#include "util/time.hpp"

namespace tavrin::engine {

// The longest loudspeaker-to-microphone delay a participant takes; a longer
// one is ignored and the previous delay stays.
inline constexpr util::Duration kMostDeviceRenderDelay = util::Duration::from_millis(500);

// Boxes the call's media for the engine (the engine's `CallMediaBoxer`).
std::unique_ptr<audio::AudioParticipant> call_media_participant(audio::CallMediaParticipant call);

}  // namespace tavrin::engine
