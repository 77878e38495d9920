// Acting on an incoming call before it is up, with a description the
// application wrote: tavrin_call_ring (180, or 183 with a description),
// tavrin_call_answer (200 with the description), tavrin_call_reject (refused
// with a status) and tavrin_call_redirect (a 3xx naming where to call
// instead), each a call frame around one operation of the user agent.
#include <optional>
#include <string_view>

#include "ffi/call_frame.hpp"
#include "ffi/config_common.hpp"
#include "ffi/error_status.hpp"
#include "ffi/panic.hpp"
#include "tavrin.h"
#include "ua/call_redirection.hpp"
#include "ua/user_agent.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tavrin::ffi {

namespace {

// This end's description for a ring or an answer; none when empty.
Read<std::optional<std::string_view>> read_description(const uint8_t* sdp, size_t sdp_len) {
  // Only the length and null rules apply, so the bytes are not checked as UTF-8. The view borrows
  // the caller's memory and must not outlive the call.
  TAVRIN_TRY_READ(bytes, check_length_arg("sdp", sdp, sdp_len));
  if (!*bytes) return std::optional<std::string_view>{};
  return std::optional<std::string_view>(
      std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
}

// The redirection of tavrin_call_redirect, from the status, the
// comma-separated targets (blank pieces skipped) and the reason.
Read<ua::Redirection> read_redirection(uint32_t status_code, const char* targets, size_t targets_len,
                                       const char* reason, size_t reason_len) {
  // Comes before the cast to 16 bits, which would turn 65838 into 302. Whether a code in range
  // suits a redirection is left to Redirection::create.
  if (status_code < 100 || status_code > 699) {
    return invalid_argument(util::format("status_code is {}, which is not a status code", {status_code}));
  }
  auto redirection = ua::Redirection::create(static_cast<uint16_t>(status_code));
  if (!redirection) return std::unexpected(agent_error_status(redirection.error()));
  TAVRIN_TRY_READ(list, read_text_arg("targets", targets, targets_len));
  // Targets not given become an empty text, so the loop does not run and no target is added.
  std::string_view rest = list->value_or(std::string_view{});
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    // Without a comma the position is npos and substr takes all that is left. The text "a, ,b"
    // gives "a", an empty piece and "b".
    std::string_view piece = util::trim_white_space(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    // `rest` has already moved past this piece, so skipping it cannot stall the loop.
    if (piece.empty()) continue;
    // Parsed only to check it; the trimmed text as written is what gets stored. The first bad
    // piece refuses the whole redirection, even after good ones.
    auto uri = parse_uri_text(piece, true);
    if (!uri) {
      return invalid_argument(util::format("{} in targets is not a URI: {}", {util::quoted(piece), uri.error()}));
    }
    // Copied because `piece` borrows the caller's text.
    redirection->add_target(std::string(piece));
  }
  TAVRIN_TRY_READ(why, read_text_arg("reason", reason, reason_len));
  if (*why) redirection->set_reason(std::string(**why));
  return *std::move(redirection);
}

}  // namespace

}  // namespace tavrin::ffi

using tavrin::ffi::call_frame;
using tavrin::ffi::Outcome;
using tavrin::ffi::StackCall;
namespace ffi = tavrin::ffi;
namespace ua = tavrin::ua;

// An absent description is passed on as none and not refused, unlike in tavrin_call_answer. It is
// read inside the frame, so a refusal of the stack or the call comes before one of the
// description.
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
      // A null pointer and a length of zero both end up here, as read_description makes no
      // difference between them.
      if (!*description) return ffi::invalid_argument("answering a call needs a session description");
      return ffi::agent_outcome(agent.answer(id, *description, held.now));
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_reject(tavrin_handle_t stack, tavrin_handle_t call,
                                                    uint32_t status_code, uint64_t now_ms) {
  return ffi::run_export([&] {
    return call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) -> Outcome {
      // The check has to come before the status is narrowed to 16 bits on the next line.
      TAVRIN_TRY(ffi::check_refusal_status(status_code));
      return ffi::agent_outcome(agent.reject_call(id, static_cast<uint16_t>(status_code), held.now));
    });
  });
}

// The arguments are read before the call frame is entered, so a bad status, target or reason is
// refused before the stack or the call is looked at. The other three functions here check theirs
// inside the frame. The finished redirection is then only borrowed by the lambda.
extern "C" TAVRIN_EXPORT uint32_t tavrin_call_redirect(tavrin_handle_t stack, tavrin_handle_t call,
                                                      uint32_t status_code, const char* targets, size_t targets_len,
                                                      const char* reason, size_t reason_len, uint64_t now_ms) {
  return ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(redirection, ffi::read_redirection(status_code, targets, targets_len, reason, reason_len));
    return call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) {
      return ffi::agent_outcome(agent.redirect_call(id, *redirection, held.now));
    });
  });
}
