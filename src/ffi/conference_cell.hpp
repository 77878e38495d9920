// What the C interface keeps around one local conference: the conference
// behind its blocking mutex, the handles its member calls are reported by,
// and its own handle, which names this end wherever a member is named by
// handle. A stack lists the cells of the conferences it created, so that its
// poll drains their changes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/local_conference.hpp"

namespace tavrin::ffi {

struct ConferenceCell {
  // Taken after the stack lock, and before any media session's.
  std::mutex mutex;
  std::unique_ptr<engine::LocalConference> conference;
  // One entry per call ever added, never removed.
  struct MemberHandle {
    uint32_t call;
    uint64_t handle;
  };
  std::vector<MemberHandle> member_handles;
  uint64_t own_handle = 0;

  // The handle a member is reported by: this end's is the conference's own,
  // a call's is its entry in the member handle list (none when unlisted).
  uint64_t handle_of(const engine::ConferenceMember& member) const;
};

}  // namespace tavrin::ffi
