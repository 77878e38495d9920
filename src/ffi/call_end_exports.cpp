// Ending calls, a call's state and its extra header fields:
// tavrin_call_hangup, tavrin_call_hangup_for (with Reason values),
// tavrin_call_state and tavrin_call_set_headers, each a call frame around one
// operation of the user agent.
#include <string>
#include <utility>
#include <vector>

#include "core/sip/header_kind.hpp"
#include "ffi/call_frame.hpp"
#include "ffi/config_common.hpp"
#include "ffi/error_status.hpp"
#include "ffi/panic.hpp"
#include "tavrin.h"
#include "ua/reason.hpp"
#include "ua/user_agent.hpp"
#include "util/text.hpp"

namespace tavrin::ffi {

namespace {

// A Reason cause given as a u32: 0 none, above 65535 refused naming `name`.
Read<std::optional<uint16_t>> read_cause(std::string_view name, uint32_t cause) {
  // The range is checked before the narrowing cast, which would otherwise wrap: 65536 would become
  // 0 and 65537 would become cause 1.
  if (cause > 0xFFFF) return invalid_argument(util::format("{} is {}, and a cause is a number up to 65535", {name, cause}));
  // Zero succeeds with an empty optional, so callers can tell an absent cause from a refused one.
  if (cause == 0) return std::optional<uint16_t>{};
  return std::optional<uint16_t>(static_cast<uint16_t>(cause));
}

// The Reason values of tavrin_call_hangup_for: a SIP value first, then a
// Q.850 one; the text goes on the first value made.
Read<std::vector<ua::ReasonValue>> hangup_reasons(uint32_t sip_cause, uint32_t q850_cause, const char* text,
                                                  size_t text_len) {
  // The text is read before either cause, so when several arguments are bad the text's refusal is
  // the one reported.
  TAVRIN_TRY_READ(read, read_text_arg("text", text, text_len));
  std::string_view words = read->value_or(std::string_view{});
  TAVRIN_TRY_READ(sip, read_cause("sip_cause", sip_cause));
  TAVRIN_TRY_READ(q850, read_cause("q850_cause", q850_cause));
  std::vector<ua::ReasonValue> reasons;
  // The outer dereference opens the Read, the inner one the optional cause.
  if (*sip) reasons.push_back(ua::ReasonValue::sip(**sip, words));
  // An empty list here means no SIP value was made, so the text falls to this one. With causes 486
  // and 17 and the text "busy", the SIP value carries "busy" and the Q.850 value has none; with 0
  // and 17 the Q.850 value carries it. With both zero the list stays empty and the text is
  // dropped.
  if (*q850) reasons.push_back(ua::ReasonValue::q850(**q850, reasons.empty() ? words : std::string_view{}));
  return reasons;
}

}  // namespace

// A referral waits under a call handle, but has no call state to read.
constexpr const char* kReferralHandleText =
    "the handle names a referral, which is a request to place a call rather than a call: take it with "
    "tavrin_call_accept_transfer or refuse it with tavrin_call_reject_transfer";

}  // namespace tavrin::ffi

using tavrin::ffi::call_frame;
using tavrin::ffi::Outcome;
using tavrin::ffi::StackCall;
namespace ffi = tavrin::ffi;
namespace ua = tavrin::ua;

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_hangup(tavrin_handle_t stack, tavrin_handle_t call, uint64_t now_ms) {
  return ffi::run_export([&] {
    return call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) {
      // The empty list makes this the same operation as tavrin_call_hangup_for with both causes
      // zero.
      return ffi::agent_outcome(agent.hangup_with_reason(id, {}, held.now));
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_hangup_for(tavrin_handle_t stack, tavrin_handle_t call,
                                                        uint32_t sip_cause, uint32_t q850_cause, const char* text,
                                                        size_t text_len, uint64_t now_ms) {
  return ffi::run_export([&]() -> Outcome {
    // The arguments are read before the call frame is entered, so a bad cause or text is refused
    // without the stack being resolved, and the stack does not remember that refusal.
    TAVRIN_TRY_READ(reasons, ffi::hangup_reasons(sip_cause, q850_cause, text, text_len));
    return call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) {
      return ffi::agent_outcome(agent.hangup_with_reason(id, *reasons, held.now));
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_state(tavrin_handle_t stack, tavrin_handle_t call,
                                                   uint32_t* out_state) {
  return ffi::run_export([&]() -> Outcome {
    if (out_state == nullptr) return ffi::invalid_argument("out_state is null");
    uint32_t state = TAVRIN_CALL_STATE_TERMINATED;
    // The state goes into a local first and TAVRIN_TRY returns on a refusal, so out_state is
    // written only when the whole frame succeeded.
    TAVRIN_TRY(call_frame(stack, call, std::nullopt, [&](StackCall&, ua::UserAgent& agent, uint32_t id) -> Outcome {
      // A referral's id resolves through the same table as a call's, so this has to be asked
      // before the id is used to read a call state.
      if (agent.referral_state(id) != 0) return ffi::refuse(ffi::TavrinStatus::WrongState, ffi::kReferralHandleText);
      // The agent's value is compared with kNoSuchRecord before it is shifted, since the public
      // states are numbered one higher: an internal 0 is reported as 1. Widening to 32 bits comes
      // before the addition.
      uint8_t internal = agent.call_state(id);
      // A call the agent no longer holds has ended.
      state = internal == ua::kNoSuchRecord ? TAVRIN_CALL_STATE_TERMINATED : uint32_t{internal} + 1;
      return {};
    }));
    *out_state = state;
    return {};
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_set_headers(tavrin_handle_t stack, tavrin_handle_t call,
                                                         const tavrin_header_t* headers, size_t headers_len) {
  return ffi::run_export([&] {
    return call_frame(stack, call, std::nullopt, [&](StackCall&, ua::UserAgent& agent, uint32_t id) -> Outcome {
      // Headers are read inside the frame, so a bad handle is reported before a bad header, and a
      // header refusal is among those the stack remembers.
      TAVRIN_TRY_READ(read, ffi::read_extra_headers(headers, headers_len, ua::HeaderFieldMode::Call, false));
      std::vector<std::pair<tavrin::sip::HeaderKind, std::string>> fields;
      fields.reserve(read->size());
      for (ffi::ExtraHeader& field : *read) {
        // A name with no kind of its own is kept as text through HeaderKind::other, so unknown
        // fields are passed on too.
        std::optional<tavrin::sip::HeaderKind> kind = tavrin::sip::header_kind_from_name(field.name);
        // The value is moved out of the list just read, which is not used again; the name is still
        // needed for the fallback.
        fields.emplace_back(kind ? *kind : tavrin::sip::HeaderKind::other(field.name), std::move(field.value));
      }
      return ffi::agent_outcome(agent.set_headers(id, fields));
    });
  });
}
