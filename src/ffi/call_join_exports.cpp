// Joined calls through the C interface: tavrin_call_join pairs two calls of
// one stack whose audio mixes without resampling, tavrin_call_leave parts
// them. A call is in one pair or one local conference of its stack at most,
// so the join first asks the stack's conferences (each cell locked in turn,
// after the stack) whether either call is theirs. The pair itself lives in
// the engine, which parts it when a call of it ends and tells the partner
// ("media unjoined").
#include <cstdint>

#include "engine/engine.hpp"
#include "engine/engine_errors.hpp"
#include "ffi/local_conference_frame.hpp"
#include "ffi/config_common.hpp"
#include "ffi/error_status.hpp"
#include "ffi/frame.hpp"
#include "ffi/panic.hpp"
#include "ffi/stack.hpp"
#include "tavrin.h"

namespace tavrin::ffi {
namespace {

// A member of a conference of this stack cannot be joined.
Outcome check_outside_conferences(StackState& state, uint32_t call) {
  auto held = conferences_hold_call(state, call);
  if (!held) return std::unexpected(std::move(held.error()));
  if (*held) return std::unexpected(engine_error_status(engine::engine_errors::already_joined()));
  return {};
}

uint32_t join(uint64_t stack, uint64_t call, uint64_t other) {
  return run_export([&]() -> Outcome {
    return stack_frame({stack}, [&](StackCall& held) -> Outcome {
      auto first = held.state.calls.resolve(call);
      if (!first) return std::unexpected(handle_error_status(first.error()));
      auto second = held.state.calls.resolve(other);
      if (!second) return std::unexpected(handle_error_status(second.error()));
      TAVRIN_TRY(check_outside_conferences(held.state, *first));
      TAVRIN_TRY(check_outside_conferences(held.state, *second));
      if (!held.state.engine) {
        // No engine, so neither call has media.
        return std::unexpected(engine_error_status(*first == *second ? engine::engine_errors::same_call()
                                                                     : engine::engine_errors::no_such_call()));
      }
      return engine_outcome(held.state.engine->join_calls(*first, *second));
    });
  });
}

uint32_t leave(uint64_t stack, uint64_t call) {
  return run_export([&]() -> Outcome {
    return stack_frame({stack}, [&](StackCall& held) -> Outcome {
      auto id = held.state.calls.resolve(call);
      if (!id) return std::unexpected(handle_error_status(id.error()));
      if (!held.state.engine) return std::unexpected(engine_error_status(engine::engine_errors::not_joined()));
      auto left = held.state.engine->leave_call(*id);
      if (!left) return std::unexpected(engine_error_status(left.error()));
      return {};
    });
  });
}

}  // namespace
}  // namespace tavrin::ffi

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_join(tavrin_handle_t stack, tavrin_handle_t call, tavrin_handle_t other) {
  return tavrin::ffi::join(stack, call, other);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_leave(tavrin_handle_t stack, tavrin_handle_t call) {
  return tavrin::ffi::leave(stack, call);
}
