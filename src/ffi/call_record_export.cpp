// tavrin_call_record_json: one call's diagnostic record, found in the
// endpoint's store under the call's Call-ID and copied out as JSON once the
// stack is released. A Call-ID whose record the store never had, or dropped
// for newer calls, reads as the empty object.
#include <optional>
#include <string>

#include "diag/diagnostic_store.hpp"
#include "ffi/buffer_output.hpp"
#include "ffi/call_frame.hpp"
#include "ffi/config_common.hpp"
#include "ffi/panic.hpp"
#include "tavrin.h"
#include "ua/user_agent.hpp"

using tavrin::ffi::Outcome;
using tavrin::ffi::StackCall;
namespace ffi = tavrin::ffi;
namespace ua = tavrin::ua;

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_record_json(tavrin_handle_t stack, tavrin_handle_t call, char* buffer,
                                                         size_t capacity, size_t* out_len) {
  return ffi::run_export([&]() -> Outcome {
    std::string document;
    auto find_record = [&](StackCall&, ua::UserAgent& agent, uint32_t id) -> Outcome {
      // A referral, and a call before any request of it could be read, have
      // no Call-ID to look under.
      std::optional<ua::CallerIdentity> identity = agent.caller_identity(id);
      if (!identity) return ffi::refuse(ffi::TavrinStatus::WrongState, "this call has no diagnostic identity yet");
      const tavrin::diag::DiagnosticRecord* record = agent.diagnostics().find(identity->call_id);
      document = record ? tavrin::diag::call_record_json(*record) : std::string("{}");
      return {};
    };
    TAVRIN_TRY(ffi::call_frame(stack, call, std::nullopt, find_record));
    // After the release: a buffer too small is not one of the stack's refusals.
    return ffi::copy_out(document, buffer, capacity, out_len, ffi::Terminator::Nul);
  });
}
