// Member handles of a local conference, and a call's membership across the
// conferences of its stack.
#include "ffi/conference_cell.hpp"

#include "ffi/handles.hpp"
#include "ffi/stack.hpp"
#include "tavrin.h"

namespace tavrin::ffi {

uint64_t ConferenceCell::handle_of(const engine::ConferenceMember& member) const {
  if (member.is_this_end()) return own_handle;
  for (const MemberHandle& entry : member_handles) {
    if (entry.call == *member.call) return entry.handle;
  }
  return TAVRIN_HANDLE_NONE;
}

std::expected<bool, Refusal> conferences_hold_call(const StackState& state, uint32_t call) {
  for (const AttachedConference& attached : state.conferences) {
    if (frame_list::contains(attached.handle)) return refuse(TavrinStatus::Busy, kInsideConferenceTickText);
    std::lock_guard lock(attached.cell->mutex);
    if (attached.cell->conference && attached.cell->conference->contains_call(call)) return true;
  }
  return false;
}

}  // namespace tavrin::ffi
