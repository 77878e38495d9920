// Building the engine of a new stack.
#include "ffi/stack_engine.hpp"

#include "engine/engine.hpp"
#include "ffi/config_stack.hpp"

namespace tavrin::ffi {

Read<std::unique_ptr<engine::Engine>> build_stack_engine(const StackConfig&, util::Instant) {
  return std::unique_ptr<engine::Engine>();
}

}  // namespace tavrin::ffi
