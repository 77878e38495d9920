// Creating, destroying, describing and ticking a local conference:
// tavrin_local_conference_create, _destroy, _info and _tick (the step of
// application mode).
#include <algorithm>
#include <limits>
#include <mutex>
#include <span>
#include <utility>

#include "engine/engine.hpp"
#include "engine/local_conference_mixer.hpp"
#include "ffi/arguments.hpp"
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

uint32_t capped(uint64_t count) {
  return static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
}

// Steps 4 to 10 of creation, with the stack held: the conference built,
// registered, named in its own cell, listed on the stack and, in device
// mode, handed to the audio engine. A refusal leaves none of it behind.
Read<uint64_t> create_on(StackCall& held, uint64_t stack, const engine::LocalConferenceConfig& settings) {
  TAVRIN_TRY_READ(engine, stack_media_engine(held.state));
  auto made = (*engine)->create_local_conference(settings);
  if (!made) return std::unexpected(conference_error_status(made.error()));
  auto cell = std::make_shared<ConferenceCell>();
  cell->conference = std::move(*made);
  const bool device_mode = held.stack.audio_engine() != nullptr;
  auto entry = std::make_shared<ConferenceHandleEntry>(ConferenceHandleEntry{
      .clock_origin = held.state.creation, .cell = cell, .stack = stack, .device_mode = device_mode});
  auto handle = conference_registry().insert(std::move(entry), held.stack.tag());
  if (!handle) return refuse(TavrinStatus::Exhausted, "no room for another conference");
  {
    std::lock_guard lock(cell->mutex);
    cell->own_handle = *handle;
  }
  held.state.conferences.push_back(AttachedConference{*handle, cell});
  if (device_mode) {
    if (Outcome joined = join_audio_engine(held.stack, *handle, cell); !joined) {
      std::erase_if(held.state.conferences, [&](const AttachedConference& c) { return c.handle == *handle; });
      (void)conference_registry().remove(*handle);
      return std::unexpected(std::move(joined.error()));
    }
  }
  return *handle;
}

uint32_t create(uint64_t stack, const tavrin_local_conference_config_t* config, uint64_t* out_conference) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(read, read_input(config));
    if (out_conference == nullptr) return invalid_argument("out_conference is null");
    const engine::LocalConferenceConfig settings{
        .max_members = read->max_members, .local = read->local != TAVRIN_TOGGLE_OFF, .sample_rate = read->sample_rate};
    uint64_t made = 0;
    TAVRIN_TRY(stack_frame({stack}, [&](StackCall& held) -> Outcome {
      TAVRIN_TRY_READ(handle, create_on(held, stack, settings));
      made = *handle;
      return {};
    }));
    *out_conference = made;
    return {};
  });
}

uint32_t destroy(uint64_t conference) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(entry, resolve_conference(conference));
    if (frame_list::contains(conference)) {
      return refuse(TavrinStatus::Busy, "this thread is inside a tick of this conference");
    }
    const ConferenceHandleEntry& held_entry = **entry;
    Outcome detached = stack_frame({held_entry.stack}, [&](StackCall& held) -> Outcome {
      std::erase_if(held.state.conferences, [&](const AttachedConference& c) { return c.handle == conference; });
      if (held_entry.device_mode) leave_audio_engine(held, conference, *held_entry.cell);
      return {};
    });
    // A conference outlives its stack: a stack that is gone is no refusal.
    if (!detached && detached.error().status != TavrinStatus::InvalidHandle &&
        detached.error().status != TavrinStatus::StaleHandle) {
      return detached;
    }
    // A concurrent destroy that removed it first is no refusal either.
    (void)conference_registry().remove(conference);
    ConferenceCell& cell = *held_entry.cell;
    std::lock_guard lock(cell.mutex);
    engine::MixingConference& mixer = mixing(cell);
    if (mixer.recording()) (void)mixer.stop_recording();
    return {};
  });
}

uint32_t info(uint64_t conference, tavrin_local_conference_info_t* info) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY(check_output(info));
    tavrin_local_conference_info_t ours{};
    ours.size = sizeof ours;
    TAVRIN_TRY(conference_frame(conference, [&](ConferenceAccess& access) -> Outcome {
      const engine::MixingConference& c = access.conference;
      ours.members = capped(c.member_count());
      ours.capacity = capped(c.capacity());
      ours.talkers = capped(c.talkers().size());
      ours.local = c.this_end_takes_part() ? 1 : 0;
      ours.sample_rate = c.sample_rate();
      ours.frame_samples = capped(c.frame_samples());
      const auto recorded = c.recording_duration();
      ours.recording = recorded ? 1 : 0;
      ours.recorded_ms = recorded ? recorded->as_millis() : 0;
      ours.packets_dropped = c.packets_dropped();
      return {};
    }));
    return write_output(info, ours);
  });
}

constexpr const char* kDeviceModeTickText = "the audio engine ticks a conference on a stack in device mode";

uint32_t tick(uint64_t conference, uint64_t now_ms, const int16_t* mic, size_t mic_len, int16_t* speaker,
              size_t speaker_capacity, size_t* out_frame_samples) {
  return run_export([&]() -> Outcome {
    if (mic == nullptr && mic_len != 0) return invalid_argument("mic is null");
    if (speaker == nullptr && speaker_capacity != 0) return invalid_argument("speaker is null");
    TAVRIN_TRY_READ(first, resolve_conference(conference));
    const ConferenceHandleEntry& entry = **first;
    if (entry.device_mode) return refuse(TavrinStatus::WrongState, kDeviceModeTickText);
    TAVRIN_TRY_READ(now, check_now_ms_arg(entry.clock_origin, now_ms));
    // The stack's handle is listed first, so that a member's processor
    // callback that calls into the stack is refused instead of waiting.
    FrameListEntry stack_listed(entry.stack);
    TAVRIN_TRY_READ(second, resolve_conference(conference));
    if (frame_list::contains(conference)) return refuse(TavrinStatus::Busy, kInsideTickText);
    ConferenceCell& cell = *(*second)->cell;
    std::lock_guard lock(cell.mutex);
    engine::MixingConference& mixer = mixing(cell);
    const size_t frame = mixer.frame_samples();
    if (out_frame_samples != nullptr) *out_frame_samples = frame;
    if (speaker_capacity < frame) {
      return refuse(TavrinStatus::BufferTooSmall,
                    util::format("a frame is {} samples and there is room for {}", {frame, speaker_capacity}));
    }
    std::span<const int16_t> microphone;
    if (mixer.this_end_takes_part() && mic != nullptr) microphone = {mic, mic_len};
    FrameListEntry conference_listed(conference);
    TAVRIN_TRY(conference_outcome(mixer.tick(microphone, *now)));
    (void)mixer.read_speaker({speaker, frame});
    return {};
  });
}

}  // namespace
}  // namespace tavrin::ffi

extern "C" TAVRIN_EXPORT uint32_t tavrin_local_conference_create(tavrin_handle_t stack,
                                                                 const tavrin_local_conference_config_t* config,
                                                                 tavrin_handle_t* out_conference) {
  return tavrin::ffi::create(stack, config, out_conference);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_local_conference_destroy(tavrin_handle_t conference) {
  return tavrin::ffi::destroy(conference);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_local_conference_info(tavrin_handle_t conference,
                                                               tavrin_local_conference_info_t* info) {
  return tavrin::ffi::info(conference, info);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_local_conference_tick(tavrin_handle_t conference, uint64_t now_ms,
                                                               const int16_t* mic, size_t mic_len, int16_t* speaker,
                                                               size_t speaker_capacity, size_t* out_frame_samples) {
  return tavrin::ffi::tick(conference, now_ms, mic, mic_len, speaker, speaker_capacity, out_frame_samples);
}
