// Membership and levels of a local conference: tavrin_local_conference_add
// and _remove (in the stack frame), _member_at, _talker_at, _set_gain and
// _set_muted (in the conference frame).
#include <algorithm>
#include <mutex>
#include <optional>

#include "engine/engine.hpp"
#include "engine/engine_errors.hpp"
#include "engine/local_conference_mixer.hpp"
#include "ffi/call_media_setup.hpp"
#include "ffi/config_common.hpp"
#include "ffi/local_conference_device.hpp"
#include "ffi/local_conference_frame.hpp"
#include "ffi/panic.hpp"
#include "ffi/records_versioned.hpp"
#include "tavrin.h"
#include "util/text.hpp"

namespace tavrin::ffi {
namespace {

using engine::ConferenceDirection;
using engine::ConferenceMember;

constexpr const char* kNoMediaText =
    "this call has no media: it was not placed or answered with a media address of its own, or its negotiation has "
    "not settled yet";

uint32_t add(uint64_t conference, uint64_t call) {
  return run_export([&]() -> Outcome {
    return conference_stack_frame(conference, [&](StackCall& held, const ConferenceHandleEntry& entry) -> Outcome {
      auto id = held.state.calls.resolve(call);
      if (!id) return std::unexpected(handle_error_status(id.error()));
      TAVRIN_TRY_READ(engine, stack_media_engine(held.state));
      // Also refuses inside the audio pump's step of one of the stack's
      // conferences, whose cell this thread holds.
      TAVRIN_TRY_READ(held_elsewhere, conferences_hold_call(held.state, *id));
      if (*held_elsewhere || (*engine)->joined_partner(*id)) {
        return std::unexpected(conference_error_status(engine::engine_errors::in_conference()));
      }
      std::weak_ptr<engine::MediaSession> media = (*engine)->media_weak(*id);
      if (media.expired()) return refuse(TavrinStatus::WrongState, kNoMediaText);
      {
        ConferenceCell& cell = *entry.cell;
        std::lock_guard lock(cell.mutex);
        TAVRIN_TRY(conference_outcome(mixing(cell).add_member(*id, std::move(media))));
        const bool listed = std::ranges::any_of(cell.member_handles,
                                                [&](const ConferenceCell::MemberHandle& m) { return m.call == *id; });
        if (!listed) cell.member_handles.push_back({*id, call});
      }
      if (entry.device_mode) audio_engine_releases_call(held, call, *id, *entry.cell);
      return {};
    });
  });
}

uint32_t remove(uint64_t conference, uint64_t call) {
  return run_export([&]() -> Outcome {
    return conference_stack_frame(conference, [&](StackCall& held, const ConferenceHandleEntry& entry) -> Outcome {
      auto id = held.state.calls.resolve(call);
      if (!id) return std::unexpected(handle_error_status(id.error()));
      // Inside the audio pump's step of this conference (a callback run from
      // it) the cell is held further down this thread's stack.
      if (frame_list::contains(conference)) return refuse(TavrinStatus::Busy, kInsideTickText);
      {
        ConferenceCell& cell = *entry.cell;
        std::lock_guard lock(cell.mutex);
        TAVRIN_TRY(conference_outcome(mixing(cell).remove_member(*id)));
      }
      if (entry.device_mode) audio_engine_takes_call(held, *id, call);
      return {};
    });
  });
}

// A kept Q15 factor in the steps of 256 for unity.
uint32_t gain_steps(int32_t gain) {
  if (gain < 0) return 0;
  return static_cast<uint32_t>((int64_t{gain} * 256 + 16384) / 32768);
}

uint32_t member_at(uint64_t conference, size_t index, tavrin_local_conference_member_t* member) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY(check_output(member));
    tavrin_local_conference_member_t ours{};
    ours.size = sizeof ours;
    TAVRIN_TRY(conference_frame(conference, [&](ConferenceAccess& access) -> Outcome {
      const engine::MixingConference& c = access.conference;
      const std::vector<uint32_t> calls = c.member_calls();
      const size_t local = c.this_end_takes_part() ? 1 : 0;
      if (index >= calls.size() + local) {
        return invalid_argument(util::format("index is {} and there are {} members", {index, calls.size() + local}));
      }
      const ConferenceMember who =
          index < local ? ConferenceMember::this_end() : ConferenceMember::of_call(calls[index - local]);
      ours.member = access.cell.handle_of(who);
      auto talking = c.member_talking(who);
      auto muted_input = c.member_muted(who, ConferenceDirection::Input);
      auto muted_output = c.member_muted(who, ConferenceDirection::Output);
      auto gain_input = c.member_gain(who, ConferenceDirection::Input);
      auto gain_output = c.member_gain(who, ConferenceDirection::Output);
      if (!talking) return std::unexpected(conference_error_status(talking.error()));
      if (!muted_input) return std::unexpected(conference_error_status(muted_input.error()));
      if (!muted_output) return std::unexpected(conference_error_status(muted_output.error()));
      if (!gain_input) return std::unexpected(conference_error_status(gain_input.error()));
      if (!gain_output) return std::unexpected(conference_error_status(gain_output.error()));
      ours.talking = *talking ? 1 : 0;
      ours.muted_input = *muted_input ? 1 : 0;
      ours.muted_output = *muted_output ? 1 : 0;
      ours.gain_input = gain_steps(*gain_input);
      ours.gain_output = gain_steps(*gain_output);
      return {};
    }));
    return write_output(member, ours);
  });
}

uint32_t talker_at(uint64_t conference, size_t index, uint64_t* out_member) {
  return run_export([&]() -> Outcome {
    if (out_member == nullptr) return invalid_argument("out_member is null");
    uint64_t found = TAVRIN_HANDLE_NONE;
    TAVRIN_TRY(conference_frame(conference, [&](ConferenceAccess& access) -> Outcome {
      const auto talkers = access.conference.talkers();
      if (index >= talkers.size()) {
        return invalid_argument(util::format("index is {} and {} members are talking", {index, talkers.size()}));
      }
      found = access.cell.handle_of(talkers[index]);
      return {};
    }));
    *out_member = found;
    return {};
  });
}

Read<ConferenceDirection> direction_arg(uint32_t direction) {
  if (direction == 1) return ConferenceDirection::Input;
  if (direction == 2) return ConferenceDirection::Output;
  return invalid_argument(util::format("direction is {}; it is 1 for input or 2 for output", {direction}));
}

// The member a handle names now: this end for the conference's own handle,
// else the first listed call of that handle that is a member.
Read<ConferenceMember> member_named(ConferenceAccess& access, uint64_t member) {
  if (member == access.cell.own_handle) return ConferenceMember::this_end();
  for (const ConferenceCell::MemberHandle& listed : access.cell.member_handles) {
    if (listed.handle == member && access.conference.contains_call(listed.call)) {
      return ConferenceMember::of_call(listed.call);
    }
  }
  return refuse(TavrinStatus::WrongState, "that member is not in this conference");
}

using LevelChange = util::FunctionRef<std::expected<void, engine::EngineError>(
    engine::MixingConference&, ConferenceMember, ConferenceDirection)>;

Outcome change_level(uint64_t conference, uint64_t member, uint32_t direction, LevelChange change) {
  TAVRIN_TRY_READ(way, direction_arg(direction));
  return conference_frame(conference, [&](ConferenceAccess& access) -> Outcome {
    TAVRIN_TRY_READ(who, member_named(access, member));
    return conference_outcome(change(access.conference, *who, *way));
  });
}

uint32_t set_gain(uint64_t conference, uint64_t member, uint32_t direction, uint32_t gain) {
  return run_export([&]() -> Outcome {
    const auto factor = static_cast<int32_t>(std::min<uint32_t>(gain, 1024) * 128);
    return change_level(conference, member, direction,
                        [&](engine::MixingConference& c, ConferenceMember who, ConferenceDirection way) {
                          return c.set_gain(who, way, factor);
                        });
  });
}

uint32_t set_muted(uint64_t conference, uint64_t member, uint32_t direction, uint32_t muted) {
  return run_export([&]() -> Outcome {
    return change_level(conference, member, direction,
                        [&](engine::MixingConference& c, ConferenceMember who, ConferenceDirection way) {
                          return c.set_muted(who, way, muted != 0);
                        });
  });
}

}  // namespace
}  // namespace tavrin::ffi

extern "C" TAVRIN_EXPORT uint32_t tavrin_local_conference_add(tavrin_handle_t conference, tavrin_handle_t call) {
  return tavrin::ffi::add(conference, call);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_local_conference_remove(tavrin_handle_t conference, tavrin_handle_t call) {
  return tavrin::ffi::remove(conference, call);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_local_conference_member_at(tavrin_handle_t conference, size_t index,
                                                                    tavrin_local_conference_member_t* member) {
  return tavrin::ffi::member_at(conference, index, member);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_local_conference_talker_at(tavrin_handle_t conference, size_t index,
                                                                    tavrin_handle_t* out_member) {
  return tavrin::ffi::talker_at(conference, index, out_member);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_local_conference_set_gain(tavrin_handle_t conference, tavrin_handle_t member,
                                                                   uint32_t direction, uint32_t gain) {
  return tavrin::ffi::set_gain(conference, member, direction, gain);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_local_conference_set_muted(tavrin_handle_t conference,
                                                                    tavrin_handle_t member, uint32_t direction,
                                                                    uint32_t muted) {
  return tavrin::ffi::set_muted(conference, member, direction, muted);
}
