// The stack's two diagnostic facilities for the application: the recording
// of its inputs for replay (start, then stop, which hands the text out), and
// the state text, which answers even while another thread holds the stack,
// from the snapshot the last poll kept.
#include <optional>
#include <string>

#include "diag/stack_recording.hpp"
#include "diag/state_text.hpp"
#include "ffi/buffer_output.hpp"
#include "ffi/config_common.hpp"
#include "ffi/frame.hpp"
#include "ffi/panic.hpp"
#include "ffi/state_snapshot.hpp"
#include "tavrin.h"
#include "ua/user_agent.hpp"
#include "util/text.hpp"

namespace tavrin::ffi {
namespace {

// The text made with the stack held, kept as the new snapshot; a panic while
// it is made poisons the stack's lock.
Read<std::string> held_state_text(uint64_t handle, Stack& stack) {
  StackLockGuard lock(stack);
  std::string text;
  Outcome made = catch_panic([&]() -> Outcome {
    StackState& state = stack.state();
    text = stack_state_text_of(handle, stack, state);
    stack.keep_state_snapshot(diag::KeptStateText{state.last_reading_ms, text});
    return {};
  });
  if (!made) {
    lock.note_panic();
    return std::unexpected(std::move(made.error()));
  }
  return text;
}

}  // namespace
}  // namespace tavrin::ffi

using tavrin::ffi::Outcome;
using tavrin::ffi::StackCall;
using Status = tavrin::ffi::TavrinStatus;

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_recording_start(tavrin_handle_t stack, const char* note,
                                                               size_t note_len) {
  return tavrin::ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(text, tavrin::ffi::read_text_arg("note", note, note_len));
    return tavrin::ffi::agent_frame({stack}, [&](StackCall&, tavrin::ua::UserAgent& agent) -> Outcome {
      // A note that is not one line fails the recording, which the stop reports.
      agent.start_recording(*text);
      return {};
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_recording_stop(tavrin_handle_t stack, char* buffer, size_t capacity,
                                                              size_t* out_len) {
  return tavrin::ffi::run_export([&]() -> Outcome {
    return tavrin::ffi::agent_frame({stack}, [&](StackCall&, tavrin::ua::UserAgent& agent) -> Outcome {
      const tavrin::ua::UserAgent::RecordingOutcome* finished = agent.stop_recording();
      if (finished == nullptr) return tavrin::ffi::refuse(Status::WrongState, "no recording is running on this stack");
      if (!*finished) {
        std::string reason = finished->error().text();
        agent.discard_recording();
        return tavrin::ffi::refuse(Status::WrongState, "the recording could not be produced: " + reason);
      }
      // The recording holds received input verbatim: its text lives in wiped
      // memory until the caller's buffer takes it.
      tavrin::util::SecretBuffer text = tavrin::diag::write_recording(**finished);
      // A buffer that cannot take it leaves the recording waiting for the next stop.
      TAVRIN_TRY(tavrin::ffi::copy_out(text.text(), buffer, capacity, out_len, tavrin::ffi::Terminator::Nul));
      agent.discard_recording();
      return {};
    });
  });
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_stack_state_text(tavrin_handle_t stack, char* buffer, size_t capacity,
                                                          size_t* out_len) {
  return tavrin::ffi::run_export([&]() -> Outcome {
    // Readable from inside a call's media frame too, and never recorded
    // among the refusals: reading the report does not change it.
    auto resolved = tavrin::ffi::stack_registry().resolve(stack);
    if (!resolved) return std::unexpected(tavrin::ffi::handle_error_status(resolved.error()));
    tavrin::ffi::Stack& held = **resolved;
    std::string text;
    if (held.try_lock()) {
      TAVRIN_TRY_READ(made, tavrin::ffi::held_state_text(stack, held));
      text = std::move(*made);
    } else {
      text = tavrin::diag::busy_state_text(stack, held.state_snapshot());
    }
    return tavrin::ffi::copy_out(text, buffer, capacity, out_len, tavrin::ffi::Terminator::Nul);
  });
}
