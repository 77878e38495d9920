// The process-wide call-media registry: the objects media handles (kind 3,
// "a call's media") name. An entry holds the call's media session weakly, so
// that a handle keeps answering after the call or its stack is gone, and
// keeps what the media exports need without the stack: the stack's clock
// origin, the stack's handle (what the thread's frame list carries while a
// media export runs) and whether the stack runs its audio in device mode.
// Entries are immutable; each tavrin_call_media mints a new one and only
// tavrin_media_release frees it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "ffi/handles.hpp"
#include "ffi/status.hpp"
#include "util/time.hpp"

namespace tavrin::engine {
class MediaSession;
}

namespace tavrin::ffi {

struct MediaHandleEntry {
  // Always a call media session (checked when the handle is minted).
  std::weak_ptr<engine::MediaSession> session;
  util::Instant clock_origin;
  uint64_t stack = 0;
  bool device_mode = false;
};

HandleRegistry<MediaHandleEntry>& call_media_registry();

// Mints a handle for the entry; status 7 "no room for another media handle"
// once the registry holds 2^24 live slots.
std::expected<uint64_t, Refusal> mint_media_handle(MediaHandleEntry entry, uint8_t stack_tag);

// The entry a media handle names, with the statuses and texts of handle
// resolution (2 for what is not a media handle of this library, 3 for a
// released one). Takes the registry's mutex for the look-up only.
std::expected<std::shared_ptr<const MediaHandleEntry>, Refusal> resolve_media_handle(uint64_t handle);

// The media frame's resolution: the statuses of resolve_media_handle, the
// entry's fields copied to `fields` (its session left empty) and, when
// `upgrade`, its session upgraded into `session` (empty when it is gone).
// The thread remembers the last few handles it resolved, each with the
// registry's change count at the time, and answers from them while that
// count stands: the registry's mutex is taken only for a handle new to the
// thread or after some release. What it remembers is an entry's weak
// reference and fields; it is dropped at the thread's next resolution after
// a release, when another handle takes its place, or when the thread ends.
std::expected<void, HandleError> resolve_for_frame(uint64_t handle, bool upgrade, MediaHandleEntry& fields,
                                                   std::shared_ptr<engine::MediaSession>& session);

// Frees a media handle; the session, the call and the stack are not touched.
Outcome release_media_handle(uint64_t handle);

}  // namespace tavrin::ffi
