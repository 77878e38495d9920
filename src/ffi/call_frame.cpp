// The call-export frame.
#include "ffi/call_frame.hpp"

#include "ffi/config_common.hpp"

namespace tavrin::ffi {

Outcome call_frame(uint64_t stack, uint64_t call, std::optional<uint64_t> now_ms, CallOperation operation) {
  return stack_frame({stack, now_ms}, [&](StackCall& held) -> Outcome {
    auto id = held.state.calls.resolve(call);
    if (!id) return std::unexpected(handle_error_status(id.error()));
    TAVRIN_TRY_READ(agent, stack_user_agent(held.state));
    return operation(held, **agent, *id);
  });
}

}  // namespace tavrin::ffi
