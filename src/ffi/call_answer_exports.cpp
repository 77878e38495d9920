// Acting on an incoming call before it is up, with a description the
// application wrote: tavrin_call_ring (180, or 183 with a description),
// tavrin_call_answer (200 with the description) and tavrin_call_reject
// (refused with a status), each a call frame around one operation of the
// user agent.
#include <optional>
#include <string_view>

#include "ffi/call_frame.hpp"
#include "ffi/config_common.hpp"
#include "ffi/error_status.hpp"
#include "ffi/panic.hpp"
#include "tavrin.h"
#include "ua/user_agent.hpp"
#include "util/text.hpp"

namespace tavrin::ffi {

namespace {

// This end's description for a ring or an answer; none when empty.
Read<std::optional<std::string_view>> read_description(const uint8_t* sdp, size_t sdp_len) {
  TAVRIN_TRY_READ(bytes, check_length_arg("sdp", sdp, sdp_len));
  if (!*bytes) return std::optional<std::string_view>{};
  return std::optional<std::string_view>(
      std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
}

}  // namespace

}  // namespace tavrin::ffi

using tavrin::ffi::call_frame;
using tavrin::ffi::Outcome;
using tavrin::ffi::StackCall;
namespace ffi = tavrin::ffi;
namespace ua = tavrin::ua;

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_ring(tavrin_handle_t stack, tavrin_handle_t call, const uint8_t* sdp,
                                                  size_t sdp_len, uint64_t now_ms) {
  return ffi::run_export([&] {
    return call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) -> Outcome {
      TAVRIN_TRY_READ(description, ffi::read_description(sdp, sdp_len));
      return ffi::agent_outcome(agent.ring(id, *description, held.now));
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_answer(tavrin_handle_t stack, tavrin_handle_t call, const uint8_t* sdp,
                                                    size_t sdp_len, uint64_t now_ms) {
  return ffi::run_export([&] {
    return call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) -> Outcome {
      TAVRIN_TRY_READ(description, ffi::read_description(sdp, sdp_len));
      if (!*description) return ffi::invalid_argument("answering a call needs a session description");
      return ffi::agent_outcome(agent.answer(id, *description, held.now));
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_reject(tavrin_handle_t stack, tavrin_handle_t call,
                                                    uint32_t status_code, uint64_t now_ms) {
  return ffi::run_export([&] {
    return call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) -> Outcome {
      if (status_code < 100 || status_code > 699) {
        return ffi::invalid_argument(tavrin::util::format("{} is not a SIP status code", {status_code}));
      }
      return ffi::agent_outcome(agent.reject_call(id, static_cast<uint16_t>(status_code), held.now));
    });
  });
}
