// The conference focus of a call (RFC 4579) through the C interface:
// tavrin_call_conference_uri (the far end's conference URI, named by its
// Contact with isfocus), tavrin_call_set_focus (";isfocus" on this end's
// Contact) and tavrin_call_subscribe_conference (the conference package at
// the far end's focus, under a subscription handle).
#include <optional>
#include <string>

#include "ffi/buffer_output.hpp"
#include "ffi/call_frame.hpp"
#include "ffi/config_common.hpp"
#include "ffi/error_status.hpp"
#include "ffi/panic.hpp"
#include "tavrin.h"
#include "ua/agent_errors.hpp"
#include "ua/agent_focus.hpp"
#include "ua/user_agent.hpp"
#include "util/text.hpp"

using tavrin::ffi::call_frame;
using tavrin::ffi::Outcome;
using tavrin::ffi::StackCall;
namespace ffi = tavrin::ffi;
namespace ua = tavrin::ua;

namespace {

constexpr const char* kNoSubscriptionHandleText = "this stack has handed out every subscription handle it has room for";

}  // namespace

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_conference_uri(tavrin_handle_t stack, tavrin_handle_t call, char* buffer,
                                                            size_t capacity, size_t* out_len) {
  return ffi::run_export([&] {
    return call_frame(stack, call, std::nullopt, [&](StackCall&, ua::UserAgent& agent, uint32_t id) -> Outcome {
      std::optional<std::string> uri = ua::conference_uri(agent, id);
      if (!uri) return std::unexpected(ffi::agent_error_status(ua::agent_errors::not_a_focus()));
      // Copied while the stack is held, so a buffer too small is among the
      // stack's refusals.
      return ffi::copy_out(*uri, buffer, capacity, out_len, ffi::Terminator::Nul);
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_set_focus(tavrin_handle_t stack, tavrin_handle_t call, uint32_t focus) {
  return ffi::run_export([&]() -> Outcome {
    if (focus > 1) {
      return ffi::invalid_argument(tavrin::util::format("focus is {}, and it is one or zero", {uint64_t{focus}}));
    }
    return call_frame(stack, call, std::nullopt, [&](StackCall&, ua::UserAgent& agent, uint32_t id) {
      return ffi::agent_outcome(ua::set_focus(agent, id, focus == 1));
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_subscribe_conference(tavrin_handle_t stack, tavrin_handle_t call,
                                                                  tavrin_handle_t* out_subscription, uint64_t now_ms) {
  return ffi::run_export([&]() -> Outcome {
    if (out_subscription == nullptr) return ffi::invalid_argument("out_subscription is null");
    return call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) -> Outcome {
      // The handle is made sure of before anything is sent: a subscription
      // without one could never be ended by the application and would
      // refresh for as long as the stack lives.
      if (!held.state.subscriptions.has_room()) {
        return ffi::refuse(ffi::TavrinStatus::Exhausted, kNoSubscriptionHandleText);
      }
      auto started = ua::subscribe_conference(agent, id, held.now);
      if (!started) return std::unexpected(ffi::agent_error_status(started.error()));
      auto handle = held.state.subscriptions.mint(*started);
      if (!handle) {
        (void)agent.end_subscription(*started, held.now);
        return ffi::refuse(ffi::TavrinStatus::Exhausted, kNoSubscriptionHandleText);
      }
      *out_subscription = *handle;
      return {};
    });
  });
}
