// Starting a call's media session lands separately; until then a start
// does nothing.
#include "engine/agreed_stream.hpp"
#include "engine/engine.hpp"

namespace tavrin::engine {

void Engine::start_media(uint32_t, const MediaStart&, util::Instant) {}

}  // namespace tavrin::engine
