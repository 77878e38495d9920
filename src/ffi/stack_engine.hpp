// The stack engine of a new stack, built from the checked configuration's
// media options, wall clock, media seed and RTP port range.
#pragma once

#include <memory>

#include "util/time.hpp"

namespace tavrin::engine {
class Engine;
}

namespace tavrin::ffi {

struct StackConfig;

std::unique_ptr<engine::Engine> build_stack_engine(const StackConfig& config, util::Instant creation);

}  // namespace tavrin::ffi
