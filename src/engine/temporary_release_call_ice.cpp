// Stands in for the release of a call's ICE slot until the engine keeps the
// calls' ICE slots with the media timers.
#include "engine/engine.hpp"

namespace tavrin::engine {

void Engine::release_call_ice(uint32_t, util::Instant) {}

}  // namespace tavrin::engine
