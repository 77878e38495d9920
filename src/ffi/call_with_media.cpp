// find_call_with_media and the frame around it.
#include "ffi/call_with_media.hpp"

#include "ffi/config_common.hpp"
#include "ffi/poll_state.hpp"
#include "ffi/stack.hpp"

namespace tavrin::ffi {

Read<uint32_t> find_call_with_media(const StackState& state, uint64_t call) {
  auto id = state.calls.resolve(call);
  if (!id) return std::unexpected(handle_error_status(id.error()));
  if (!state.poll.owns_media(*id)) return refuse(TavrinStatus::WrongState, kMediaNotThisStacksText);
  return *id;
}

Outcome call_with_media_frame(uint64_t stack, uint64_t call, std::optional<uint64_t> now_ms,
                              MediaCallOperation operation) {
  return stack_frame({stack, now_ms}, [&](StackCall& held) -> Outcome {
    TAVRIN_TRY_READ(id, find_call_with_media(held.state, call));
    return operation(held, *id);
  });
}

}  // namespace tavrin::ffi
