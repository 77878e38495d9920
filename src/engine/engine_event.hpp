// EngineEvent: what the stack engine's pump yields to the poll, one at a
// time: a call's media event, a shared agent event, or nothing more for this
// poll.
#pragma once

#include <cstdint>
#include <variant>

#include "engine/media_event.hpp"
#include "ua/agent_event.hpp"

namespace tavrin::engine {

struct CallMediaEvent {
  uint32_t call;
  MediaEvent event;
};

// std::monostate: the engine has nothing more for this poll.
using EngineEvent = std::variant<std::monostate, CallMediaEvent, ua::SharedAgentEvent>;

}  // namespace tavrin::engine
