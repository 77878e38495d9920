// The frame every media export (tavrin_media_* but tavrin_media_release)
// runs its operation in, and the way media exports hand a datagram out.
//
// media_frame, in order:
//   1. resolve the media handle in the call-media registry (statuses 2, 3);
//   2. refuse with status 6 when this thread is inside any media frame (its
//      frame list is not empty: a processor callback, a local conference's
//      tick, another media export further down the thread's stack);
//   3. list the entry's stack handle on the thread's frame list, so that a
//      stack or call export of that stack refuses (status 6) meanwhile;
//   4.-7. upgrade the weak session (status 9, the ended text), refuse a
//      session this thread already holds (status 6), block on the session's
//      mutex, and refuse a session marked ended (status 9);
//   8. convert now_ms against the entry's clock origin (status 1 past what a
//      clock reaches; never compared with the stack's last reading) and run
//      the operation with the session locked;
//   9. unlock (a panic leaves the session poisoned), leave the held set,
//      drop the session, take the stack handle off the frame list.
// The stack is never taken. run_export around the call writes the status and
// the last-error text; outputs are the caller's to write after a success.
//
// For an export over two sessions (mixing), the pieces are here too:
// check_outside_media_frames (step 2), FrameListEntry (step 3, in
// ffi/handles.hpp), enter_call_media (steps 4-7 for one session) and
// media_now (step 8's conversion).
//
// The packet convention: read_outgoing_packet is the argument check of an
// export that hands a datagram out (the record's size rule, then `len`,
// `destination_len` and `protocol` reset in the copy, then the two buffer
// checks); hand_out_packet copies a datagram of the session into the
// caller's buffers (status 5 when it does not fit: the datagram is lost);
// write_outgoing_packet writes the copy back on success.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "engine/media_session.hpp"
#include "engine/session/session_outputs.hpp"
#include "ffi/media_registry.hpp"
#include "ffi/status.hpp"
#include "tavrin.h"
#include "util/function_ref.hpp"
#include "util/time.hpp"

namespace tavrin::engine {
class CallMediaSession;
}

namespace tavrin::ffi {

// What a media operation gets: the locked session, the handle's entry and the
// instant (the entry's clock origin plus now_ms; the origin itself for an
// export that takes no now_ms).
struct MediaCall {
  engine::CallMediaSession& session;
  const MediaHandleEntry& entry;
  util::Instant now;
};

using MediaOperation = util::FunctionRef<Outcome(MediaCall&)>;

// Steps 1 to 9 above; the caller's argument checks come first.
Outcome media_frame(uint64_t media, std::optional<uint64_t> now_ms, MediaOperation operation);

inline constexpr const char* kInsideMediaFrameText =
    "this thread is inside a frame of a call's media (a processor, or a local conference's tick), and a media "
    "entry point called from there could wait on a frame that is waiting on this one; call it once the frame has "
    "returned";

// Step 2: status 6 with kInsideMediaFrameText while the thread's frame list
// is not empty.
Outcome check_outside_media_frames();

// Status 9 for Ended, 6 for AlreadyInside, each with its text.
Refusal media_refusal_status(engine::MediaRefusal refusal);

// Steps 4 to 7 for one entry; the MediaEntry holds the session locked until
// it goes.
std::expected<engine::MediaEntry, Refusal> enter_call_media(const MediaHandleEntry& entry);

// The call media session an entry holds (every media handle names one).
engine::CallMediaSession& call_session(const engine::MediaEntry& entry);

// now_ms as an instant of the entry's clock; status 1 "now_ms is <n>, which is
// further ahead than a clock reaches".
std::expected<util::Instant, Refusal> media_now(const MediaHandleEntry& entry, uint64_t now_ms);

// The packet convention's argument checks: the copy to fill, or the refusal.
std::expected<tavrin_media_packet_t, Refusal> read_outgoing_packet(const tavrin_media_packet_t* packet);

// A datagram of the session into the copy's buffers (nothing leaves `len` 0).
// Call it with the session still locked: the bytes are the session's.
Outcome hand_out_packet(tavrin_media_packet_t& ours, const std::optional<engine::MediaTransmit>& datagram);

// The packet convention's write-back of the copy on success (the size rule of
// write_media_packet_struct); `packet` passed read_outgoing_packet.
Outcome write_outgoing_packet(tavrin_media_packet_t* packet, const tavrin_media_packet_t& ours);

// The polls' one algorithm: the packet convention's checks, the frame, the
// session's next datagram of the kind `next` takes at the instant, handed
// out and written back. Run it inside run_export.
Outcome poll_media_datagram(uint64_t media, uint64_t now_ms, tavrin_media_packet_t* packet,
                            util::FunctionRef<std::optional<engine::MediaTransmit>(MediaCall&)> next);

}  // namespace tavrin::ffi
