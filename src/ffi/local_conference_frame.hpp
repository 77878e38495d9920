// How the C interface reaches a local conference: the process-wide registry
// of conference handles (kind 8, "a local conference") and the entry each
// names, the mapping of the conference's refusals to statuses, and the two
// frames the conference exports run in.
//
// The conference frame (info, member_at, talker_at, set_gain, set_muted,
// poll_transmit, record_start, record_stop), after the export's own
// argument checks: resolve the handle; refuse with status 6 when this thread
// is inside a tick of the conference (its handle is on the thread's frame
// list); wait for the cell's mutex; run the operation; release. It never
// takes the stack, and remembers and logs nothing.
//
// The stack frame (add, remove, destroy) resolves the conference first,
// then runs the call-export frame on the stack that created it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "engine/local_conference_mixer.hpp"
#include "ffi/conference_cell.hpp"
#include "ffi/frame.hpp"
#include "ffi/handles.hpp"
#include "ffi/status.hpp"
#include "util/function_ref.hpp"
#include "util/time.hpp"

namespace tavrin::ffi {

// What a conference handle names; immutable once minted.
struct ConferenceHandleEntry {
  // The creating stack's clock origin: a tick's now_ms counts from it.
  util::Instant clock_origin;
  std::shared_ptr<ConferenceCell> cell;
  uint64_t stack = 0;
  // The creating stack owns an audio device engine, whose pump ticks the
  // conference.
  bool device_mode = false;
};

HandleRegistry<ConferenceHandleEntry>& conference_registry();

// The entry a conference handle names, with the statuses and texts of handle
// resolution; the registry's mutex is held for the look-up only.
std::expected<std::shared_ptr<const ConferenceHandleEntry>, Refusal> resolve_conference(uint64_t handle);

inline constexpr const char* kInsideTickText =
    "this thread is inside a tick of this conference, further down its own call stack";

// The conference's refusals with the statuses the conference exports give
// them (23 for a full or unmixable conference and a call driven elsewhere, 9
// for a member that is not in it, 1 for stereo and a wrong frame); every
// other one as engine_error_status has it.
Refusal conference_error_status(const engine::EngineError& error);
Outcome conference_outcome(const std::expected<void, engine::EngineError>& done);

// The conference a cell holds. Every cell the exports create holds a mixing
// one; a cell holding something else is a fault of the library (a panic).
engine::MixingConference& mixing(ConferenceCell& cell);

struct ConferenceAccess {
  ConferenceCell& cell;
  engine::MixingConference& conference;
  const ConferenceHandleEntry& entry;
};
using ConferenceOperation = util::FunctionRef<Outcome(ConferenceAccess&)>;

// The conference frame, from the resolution on.
Outcome conference_frame(uint64_t conference, ConferenceOperation operation);

// The stack frame of add, remove and destroy: the conference resolved (no
// re-entry test), then the call-export frame on its creating stack. The
// operation gets the held stack and the entry.
using ConferenceStackOperation = util::FunctionRef<Outcome(StackCall&, const ConferenceHandleEntry&)>;
Outcome conference_stack_frame(uint64_t conference, ConferenceStackOperation operation);

// Whether a call is a member of any conference of the stack (each cell
// locked in turn). Status 6 with kInsideTickText when one of them is in a
// tick on this thread: its cell is held further down this thread's stack.
std::expected<bool, Refusal> conferences_hold_call(const StackState& state, uint32_t call);

}  // namespace tavrin::ffi
