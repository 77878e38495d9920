// EngineCounters: the eighteen counters of a stack's engine (registrations
// attempted, succeeded and failed by reason; calls ended by cause; media
// gaps, playout-buffer adjustments, stream transports wanted; the active
// calls gauge), and how the pump counts each event it yields. Every count
// saturates; the gauge also stops at 0 going down.
#pragma once

#include "diag/state_text.hpp"
#include "engine/media_event.hpp"
#include "ua/agent_event.hpp"

namespace tavrin::engine {

using EngineCounters = diag::EngineSnapshot::Counters;

// Started adds an active call, Ended takes one away and adds the session's
// playout-buffer shrinks and stretches, Stalled adds a media gap.
void count_media_event(EngineCounters& counters, const MediaEvent& event);
// Registering, Registered, RegistrationFailed (by reason; UnreachableContact
// counts nowhere), CallEnded (by cause) and TransportWanted.
void count_agent_event(EngineCounters& counters, const ua::AgentEvent& event);

}  // namespace tavrin::engine
