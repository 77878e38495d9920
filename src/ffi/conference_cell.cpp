// Member handles of a local conference.
#include "ffi/conference_cell.hpp"

#include "tavrin.h"

namespace tavrin::ffi {

uint64_t ConferenceCell::handle_of(const engine::ConferenceMember& member) const {
  if (member.is_this_end()) return own_handle;
  for (const MemberHandle& entry : member_handles) {
    if (entry.call == *member.call) return entry.handle;
  }
  return TAVRIN_HANDLE_NONE;
}

}  // namespace tavrin::ffi
