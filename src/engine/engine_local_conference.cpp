// Creating a local conference over the engine's calls.
#include <cstring>

#include "engine/engine.hpp"
#include "engine/local_conference_mixer.hpp"

namespace tavrin::engine {

std::expected<std::unique_ptr<MixingConference>, EngineError> Engine::create_local_conference(
    const LocalConferenceConfig& config) {
  const endpoint::SeededRng::Block block = media_rng_.next_block();
  uint64_t seed = 0;
  std::memcpy(&seed, block.data(), sizeof seed);
  return MixingConference::create(config, seed);
}

}  // namespace tavrin::engine
