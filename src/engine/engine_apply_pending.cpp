// Empty bodies of the description operations until their implementation
// lands: applying an agreed pair, adopting the far end's description,
// queueing a media failure and starting media do nothing here.
#include "engine/agreed_stream.hpp"
#include "engine/engine.hpp"

namespace tavrin::engine {

void Engine::apply_agreed_description(uint32_t, util::Instant) {}
void Engine::adopt_remote_description(uint32_t, const sip::RawMessage*, util::Instant) {}
void Engine::queue_media_failure(uint32_t, EngineError) {}
void Engine::start_media(uint32_t, const MediaStart&, util::Instant) {}

}  // namespace tavrin::engine
