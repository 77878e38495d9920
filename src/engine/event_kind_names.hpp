// The names of the kinds of agent and media events ("Registering",
// "DigitReceived"): what log lines write for an event that has no line of
// its own, and how each event's debug text begins.
#pragma once

#include <string_view>

#include "engine/media_event.hpp"
#include "ua/agent_event.hpp"

namespace tavrin::engine {

std::string_view agent_event_kind_name(const ua::AgentEvent& event);
std::string_view media_event_kind_name(const MediaEvent& event);

}  // namespace tavrin::engine
