// Holding and resuming a call: tavrin_call_hold and tavrin_call_resume (this
// end's hold offer or resume offer, sent now, waiting behind a change in
// progress, or not needed), and tavrin_call_hold_state, which reports which
// way the call is held as the answers so far left it.
#include <optional>

#include "ffi/call_frame.hpp"
#include "ffi/config_common.hpp"
#include "ffi/error_status.hpp"
#include "ffi/panic.hpp"
#include "tavrin.h"
#include "ua/user_agent.hpp"

using tavrin::ffi::call_frame;
using tavrin::ffi::Outcome;
using tavrin::ffi::StackCall;
namespace ffi = tavrin::ffi;
namespace ua = tavrin::ua;

namespace {

uint32_t set_hold(tavrin_handle_t stack, tavrin_handle_t call, bool wanted, uint64_t now_ms) {
  return ffi::run_export([&] {
    return call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) {
      return ffi::agent_outcome(agent.set_hold(id, wanted, held.now));
    });
  });
}

}  // namespace

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_hold(tavrin_handle_t stack, tavrin_handle_t call, uint64_t now_ms) {
  return set_hold(stack, call, true, now_ms);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_resume(tavrin_handle_t stack, tavrin_handle_t call, uint64_t now_ms) {
  return set_hold(stack, call, false, now_ms);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_hold_state(tavrin_handle_t stack, tavrin_handle_t call,
                                                        uint32_t* out_held_here, uint32_t* out_held_there) {
  return ffi::run_export([&]() -> Outcome {
    uint32_t here = 0;
    uint32_t there = 0;
    TAVRIN_TRY(call_frame(stack, call, std::nullopt, [&](StackCall&, ua::UserAgent& agent, uint32_t id) -> Outcome {
      // The agent's pair says 0 both ways for a call that described nothing
      // yet, so the description itself is what is asked for.
      const ua::Call* known = agent.call(id);
      if (known == nullptr || !known->local) {
        return ffi::refuse(ffi::TavrinStatus::WrongState,
                           "the call has described nothing yet, so it is held neither way");
      }
      const auto [held_here, held_there] = agent.call_hold_state(id);
      here = held_here == 1 ? 1 : 0;
      there = held_there == 1 ? 1 : 0;
      return {};
    }));
    // Written once the stack is released.
    if (out_held_here != nullptr) *out_held_here = here;
    if (out_held_there != nullptr) *out_held_there = there;
    return {};
  });
}
