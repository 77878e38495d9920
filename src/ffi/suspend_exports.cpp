// tavrin_stack_suspending and tavrin_stack_resumed: the two calls that bracket
// a window in which the platform froze the application. The first marks what
// the stack believed as unproven and sends nothing; the second starts the user
// agent's recovery ladder, whose requests leave after the polls that follow.
#include "ffi/config_common.hpp"
#include "ffi/frame.hpp"
#include "ffi/panic.hpp"
#include "ffi/records_versioned.hpp"
#include "tavrin.h"
#include "ua/user_agent.hpp"

using tavrin::ffi::Outcome;
using tavrin::ffi::StackCall;

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_suspending(tavrin_handle_t stack, uint64_t now_ms,
                                                          tavrin_suspending_t* out) {
  return tavrin::ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY(tavrin::ffi::check_output(out));
    tavrin_suspending_t ours{};
    ours.size = sizeof ours;
    TAVRIN_TRY(tavrin::ffi::agent_frame({stack, now_ms}, [&](StackCall& call, tavrin::ua::UserAgent& agent) -> Outcome {
      tavrin::ua::SuspendCounts counts = agent.suspending(call.now);
      ours.unverified = counts.unverified;
      ours.subscriptions = counts.subscriptions;
      ours.calls = counts.calls;
      return {};
    }));
    return tavrin::ffi::write_output(out, ours);
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_resumed(tavrin_handle_t stack, uint64_t now_ms) {
  return tavrin::ffi::run_export([&]() -> Outcome {
    return tavrin::ffi::agent_frame({stack, now_ms}, [&](StackCall& call, tavrin::ua::UserAgent& agent) -> Outcome {
      agent.resumed(call.now);
      return {};
    });
  });
}
