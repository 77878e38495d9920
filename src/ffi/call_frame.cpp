// The call-export frame.
#include "ffi/call_frame.hpp"

#include "ffi/config_common.hpp"
#include "ua/user_agent.hpp"
#include "util/text.hpp"

namespace tavrin::ffi {

Outcome call_frame(uint64_t stack, uint64_t call, std::optional<uint64_t> now_ms, CallOperation operation) {
  return stack_frame({stack, now_ms}, [&](StackCall& held) -> Outcome {
    // The call handle is resolved before the user agent is asked for, so a bad handle is what gets
    // reported when both would fail.
    auto id = held.state.calls.resolve(call);
    if (!id) return std::unexpected(handle_error_status(id.error()));
    TAVRIN_TRY_READ(agent, stack_user_agent(held.state));
    return operation(held, **agent, *id);
  });
}

Read<uint64_t> name_placed_call(StackState& state, const ua::UserAgent& agent, uint32_t placed) {
  // The identity is stored before the handle is sought, so it is kept even when the table is full;
  // a record already under this id is replaced.
  if (auto identity = agent.caller_identity(placed)) {
    state.identities.insert_or_assign(placed, std::make_shared<const ua::CallerIdentity>(*std::move(identity)));
  }
  auto handle = state.calls.find_or_mint(placed);
  if (!handle) return refuse(TavrinStatus::Exhausted, kNoRoomForCallText);
  return *handle;
}

Outcome check_refusal_status(uint32_t status_code) {
  if (status_code < 100 || status_code > 699) {
    return invalid_argument(util::format("{} is not a SIP status code", {status_code}));
  }
  // By here the code is 100 to 299: 180 and 200 are refused with this text, 99 and 700 with the
  // one above.
  if (status_code < 300) {
    return invalid_argument(util::format("{} does not refuse anything: a refusal is 300 to 699", {status_code}));
  }
  return {};
}

}  // namespace tavrin::ffi
