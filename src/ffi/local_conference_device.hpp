// A local conference on a stack in device mode: the participant the audio
// device engine's pump steps it through, and how a conference and its
// members join and leave the engine. Every function here runs with the stack
// held; each takes the engine's mutex itself, and the conference's cell only
// under it.
#pragma once

#include <cstdint>
#include <memory>

#include "ffi/frame.hpp"
#include "ffi/status.hpp"

namespace tavrin::ffi {

struct ConferenceCell;

// Hands the engine a participant that ticks the conference with the
// devices' frames; status 14 "the audio engine could not open its devices
// for the conference" when the engine refuses (nothing is left with it).
Outcome join_audio_engine(Stack& stack, uint64_t conference, const std::shared_ptr<ConferenceCell>& cell);

// Takes the conference out of the engine and hands each member call that
// still has media back to the pump on its own.
void leave_audio_engine(StackCall& held, uint64_t conference, ConferenceCell& cell);

// A call added to a conference leaves the pump (the conference drives its
// media now, through the call's own gain, mute and meter controls when the
// engine keeps them); a call removed from one goes back to the pump while it
// has media.
void audio_engine_releases_call(StackCall& held, uint64_t call, uint32_t call_id, ConferenceCell& cell);
void audio_engine_takes_call(StackCall& held, uint32_t call_id, uint64_t call);

}  // namespace tavrin::ffi
