// The audio family: the application's handle on a device-mode stack's audio
// engine. These functions resolve the stack through the registry alone,
// never take the stack's lock (so never answer Busy), and wait for the
// engine's own mutex instead. Their refusals only set the thread's
// last-error text.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/audio_pump.hpp"
#include "audio/device_engine.hpp"
#include "ffi/buffer_output.hpp"
#include "ffi/config_common.hpp"
#include "ffi/panic.hpp"
#include "ffi/stack.hpp"
#include "ffi/versioned.hpp"
#include "tavrin.h"
#include "util/text.hpp"

namespace tavrin::ffi {

namespace {

using audio::DeviceEngine;

// Sent with WrongState by audio_frame when the stack resolves but its engine is not a
// DeviceEngine.
constexpr const char* kApplicationMode =
    "this stack runs its audio in application mode: it was created with audio left at TAVRIN_AUDIO_APPLICATION, and "
    "pumps its own frames";
// The same number goes to check_record_size at the start of the export and to write_record at its
// end, so both judge the caller's record alike.
constexpr size_t kDeviceOldest = 32;
constexpr size_t kInfoOldest = 48;

// NoDevice and Refused share the status DeviceUnusable and differ in text; only Refused carries
// the platform's own words. TimedOut leaves the switch, so the timeout refusal doubles as the
// return every path needs.
Refusal device_refusal(const audio::AudioError& error) {
  switch (error.kind) {
    case audio::AudioError::Kind::NoDevice:
      return {TavrinStatus::DeviceUnusable, "there is no device to open in that direction"};
    case audio::AudioError::Kind::Refused:
      return {TavrinStatus::DeviceUnusable, "the platform refused the device: " + error.text};
    case audio::AudioError::Kind::TimedOut:
      break;
  }
  return {TavrinStatus::DeviceTimedOut,
          "the platform did not answer within audio_probe_ms: a driver is stuck, and the engine is not waiting on it"};
}

// Has to pass before index_of sees the number, since index_of does no checking of its own.
Outcome check_direction(uint32_t direction) {
  if (direction == TAVRIN_AUDIO_DIRECTION_INPUT || direction == TAVRIN_AUDIO_DIRECTION_OUTPUT) return {};
  return refuse(TavrinStatus::InvalidArgument, util::format("direction is {}, which names no direction", {direction}));
}

// A range test, so it holds only while the role constants are consecutive numbers from the
// microphone up to the ringer.
Outcome check_role(uint32_t role) {
  if (role >= TAVRIN_AUDIO_ROLE_MICROPHONE && role <= TAVRIN_AUDIO_ROLE_RINGER) return {};
  return refuse(TavrinStatus::InvalidArgument, util::format("role is {}, which names no role", {role}));
}

// For output pointers the caller must give. It runs before audio_frame, so a null pointer is
// refused without resolving the stack or waiting for the mutex; optional outputs are tested where
// they are stored instead.
Outcome check_out(const void* out, const char* name) {
  if (out != nullptr) return {};
  return refuse(TavrinStatus::InvalidArgument, std::string(name) + " is null");
}

// Shared by the per-call functions: each asks the engine by call handle and turns an empty or
// false answer into this refusal.
Refusal not_carried(uint64_t call) {
  return {TavrinStatus::WrongState,
          util::format("the engine is not carrying call {}: a call's own gain, mute and meter exist from the moment its "
                       "media starts until it ends",
                       {call})};
}

// Clamps before narrowing to 16 bits. A bare cast would turn 65537 into a gain of 1; here a
// request that is too large becomes the maximum and is not refused.
uint16_t stored_gain(uint32_t gain) { return static_cast<uint16_t>(std::min<uint32_t>(gain, audio::kMaxGain)); }

// Steps 2 to 6 of the frame: resolve, check the engine, lock, run, unlock.
Outcome audio_frame(uint64_t stack, util::FunctionRef<Outcome(DeviceEngine&)> operation) {
  // The shared pointer held here keeps the engine alive until the frame returns, even if the stack
  // goes away in the meantime.
  auto engine = resolve_stack_for_audio(stack);
  if (!engine) return std::unexpected(engine.error());
  auto device = std::dynamic_pointer_cast<DeviceEngine>(*engine);
  if (!device) return refuse(TavrinStatus::WrongState, kApplicationMode);
  // The pump's thread (a transmit callback) would wait for a close that
  // waits for the pump.
  if (audio::on_pump_thread()) {
    return refuse(TavrinStatus::WrongState,
                  "the audio functions cannot be called from audio_transmit_callback: the engine may be waiting for "
                  "the thread that runs it");
  }
  // Taken after the pump-thread test, because blocking here is the very wait that test prevents.
  // The lock is held for the whole operation, so all it reads belongs to one state, and being
  // declared after `device` it is released before that reference is dropped.
  std::lock_guard lock(device->mutex());
  return operation(*device);
}

// The C numbers start at 1 and the engine's indices at 0, for roles and directions alike: 1 gives
// 0. An unchecked 0 would wrap to 255, which is why check_role or check_direction comes first.
uint8_t index_of(uint32_t c_number) { return static_cast<uint8_t>(c_number - 1); }

}  // namespace

}  // namespace tavrin::ffi

using tavrin::ffi::audio_frame;
using tavrin::ffi::Outcome;
namespace ffi = tavrin::ffi;
namespace audio = tavrin::audio;

extern "C" {

// Activating an active engine succeeds and does nothing, so repeated calls do no harm. The opening
// runs under the engine's mutex, so other audio calls on this stack wait until it ends.
TAVRIN_EXPORT uint32_t tavrin_audio_activate(tavrin_handle_t stack) {
  return ffi::run_export([&]() -> Outcome {
    return audio_frame(stack, [](audio::DeviceEngine& engine) -> Outcome {
      if (engine.active()) return {};
      auto opened = engine.activate();
      if (!opened) return std::unexpected(ffi::device_refusal(opened.error()));
      return {};
    });
  });
}

// Once the frame has reached the engine the answer is success: nothing that happens in either
// branch is turned into a refusal.
TAVRIN_EXPORT uint32_t tavrin_audio_deactivate(tavrin_handle_t stack) {
  return ffi::run_export([&]() -> Outcome {
    return audio_frame(stack, [](audio::DeviceEngine& engine) -> Outcome {
      if (engine.active()) {
        // The wait is bounded by the probe timeout here, whereas tavrin_audio_stop_ringing closes
        // with no limit given.
        engine.close(engine.probe_timeout());
      } else {
        // With the engine inactive there is nothing to close, yet the workers are still waited
        // for, so a second deactivate can take time.
        engine.wait_workers();
      }
      return {};
    });
  });
}

// The count goes to a local first and reaches out_count only when the frame has succeeded, so a
// refusal leaves the caller's value alone; the other getters do the same. The lock is gone on
// return, so the list may change before tavrin_audio_device_at is called.
TAVRIN_EXPORT uint32_t tavrin_audio_device_count(tavrin_handle_t stack, size_t* out_count) {
  return ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY(ffi::check_out(out_count, "out_count"));
    size_t count = 0;
    TAVRIN_TRY(audio_frame(stack, [&](audio::DeviceEngine& engine) -> Outcome {
      auto table = engine.listed_devices();
      if (!table) return std::unexpected(ffi::device_refusal(table.error()));
      count = (*table)->rows().size();
      return {};
    }));
    *out_count = count;
    return {};
  });
}

// Works in three steps: copy one row into locals under the lock, hand out the name, then write the
// record. The locals matter because the table is only held inside the lambda.
TAVRIN_EXPORT uint32_t tavrin_audio_device_at(tavrin_handle_t stack, size_t index, tavrin_audio_device_t* device,
                                              char* buffer, size_t capacity, size_t* out_len) {
  return ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY(ffi::check_record_size("tavrin_audio_device", device, ffi::kDeviceOldest));
    tavrin_audio_device_t ours{};
    std::string name;
    TAVRIN_TRY(audio_frame(stack, [&](audio::DeviceEngine& engine) -> Outcome {
      auto table = engine.listed_devices();
      if (!table) return std::unexpected(ffi::device_refusal(table.error()));
      const auto& rows = (*table)->rows();
      // Indices count from zero: with 3 rows, 0 to 2 are taken and 3 is refused. An empty list
      // refuses every index.
      if (index >= rows.size()) {
        return ffi::refuse(ffi::TavrinStatus::InvalidArgument,
                           tavrin::util::format("index is {} and the list holds {}", {index, rows.size()}));
      }
      const audio::DeviceRow& row = rows[index];
      ours.size = sizeof ours;
      ours.id = row.id;
      ours.input_channels = row.input_channels;
      ours.output_channels = row.output_channels;
      ours.default_input = row.default_input ? 1 : 0;
      ours.default_output = row.default_output ? 1 : 0;
      ours.present = row.present ? 1 : 0;
      name = row.name;
      return {};
    }));
    // The name goes first, so a buffer that is too small ends the call with the record unwritten.
    // For a name of 7 bytes the size needed is 8 with the NUL; a capacity of 7 stores 8 in out_len
    // and answers BufferTooSmall.
    TAVRIN_TRY(ffi::copy_out(name, buffer, capacity, out_len, ffi::Terminator::Nul));
    return ffi::write_record("tavrin_audio_device", device, ours, ffi::kDeviceOldest);
  });
}

// Everything is read in one frame, so the figures fit together. An engine that is not active is no
// error: `active` is then 0.
TAVRIN_EXPORT uint32_t tavrin_audio_info(tavrin_handle_t stack, tavrin_audio_info_t* info) {
  return ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY(ffi::check_record_size("tavrin_audio_info", info, ffi::kInfoOldest));
    tavrin_audio_info_t ours{};
    TAVRIN_TRY(audio_frame(stack, [&](audio::DeviceEngine& engine) -> Outcome {
      ours.size = sizeof ours;
      ours.active = engine.active() ? 1 : 0;
      const auto& microphone = engine.stream(audio::kMicrophone);
      const auto& speaker = engine.stream(audio::kSpeaker);
      // Taken from the open microphone stream, not from the setting, so it reads 0 while no
      // microphone stream exists even if cancellation was asked for.
      ours.system_echo_cancellation = microphone && microphone->echo_cancelling ? 1 : 0;
      // The sum of both streams' latencies, where a stream that is not open adds nothing: 20 ms
      // for the microphone and 30 ms for the speaker give 50, the speaker alone 30.
      tavrin::util::Duration delay;
      if (microphone) delay = delay.saturating_add(microphone->latency);
      if (speaker) delay = delay.saturating_add(speaker->latency);
      ours.render_delay_ms = delay.as_millis();
      ours.microphone_rate_hz = microphone ? microphone->rate : 0;
      ours.speaker_rate_hz = speaker ? speaker->rate : 0;
      ours.microphone = engine.running_device(audio::kMicrophone);
      ours.speaker = engine.running_device(audio::kSpeaker);
      ours.ringer = engine.running_device(audio::kRinger);
      return {};
    }));
    return ffi::write_record("tavrin_audio_info", info, ours, ffi::kInfoOldest);
  });
}

// Asks the engine to refresh its table where tavrin_audio_device_count takes the listed one. The
// count is optional, so null is accepted and the refresh still happens.
TAVRIN_EXPORT uint32_t tavrin_audio_refresh(tavrin_handle_t stack, size_t* out_count) {
  return ffi::run_export([&]() -> Outcome {
    size_t count = 0;
    TAVRIN_TRY(audio_frame(stack, [&](audio::DeviceEngine& engine) -> Outcome {
      auto table = engine.refresh();
      if (!table) return std::unexpected(ffi::device_refusal(table.error()));
      count = (*table)->rows().size();
      return {};
    }));
    if (out_count != nullptr) *out_count = count;
    return {};
  });
}

// All checks come before set_selection, so a refused call leaves the earlier choice in place.
// Device 0 names no row and skips them all, which makes it selectable for every role on every
// platform.
TAVRIN_EXPORT uint32_t tavrin_audio_select(tavrin_handle_t stack, uint32_t role, uint32_t device) {
  return ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY(ffi::check_role(role));
    const uint8_t r = ffi::index_of(role);
    return audio_frame(stack, [&](audio::DeviceEngine& engine) -> Outcome {
      if (device != 0) {
        const audio::DeviceRow* row = engine.devices().by_id(device);
        if (row == nullptr) {
          return ffi::refuse(ffi::TavrinStatus::NoSuchDevice,
                             tavrin::util::format("no device has the id {}: tavrin_audio_device_at lists them", {device}));
        }
        // Only the microphone needs input channels; the speaker and the ringer both need output
        // channels. A device with 1 input and 0 outputs passes for the microphone and is refused
        // for the ringer.
        const uint32_t channels = r == audio::kMicrophone ? row->input_channels : row->output_channels;
        if (channels == 0) {
          return ffi::refuse(ffi::TavrinStatus::DeviceUnusable,
                             tavrin::util::format("device {} has no channels in the {}'s direction",
                                                  {device, audio::role_name(r)}));
        }
        // A row can be in the table while its device is absent, so finding the id is not enough.
        if (!row->present) {
          return ffi::refuse(ffi::TavrinStatus::DeviceUnusable,
                             tavrin::util::format("device {} is not plugged in", {device}));
        }
        if (!engine.own_device(r)) {
          return ffi::refuse(ffi::TavrinStatus::NotSupported,
                             tavrin::util::format("this platform cannot put the {} on a device of its own",
                                                  {audio::role_name(r)}));
        }
      }
      // Choosing the current device again neither reopens the stream nor raises a notice. The test
      // follows the checks, so repeating a choice whose device has since been unplugged is still
      // refused.
      if (engine.selection(r) == device) return {};
      // Stored before the reopening below, since reopen_role is given the role but not the device.
      engine.set_selection(r, device);
      if (!engine.active()) {
        // No stream is open to change, so the notice is queued directly; on an active engine its
        // kind is passed to reopen_role instead.
        engine.queue_selection_notice(r, device);
        return {};
      }
      (void)engine.settle_open();
      // Neither this nor settle_open can fail the call: success means that the choice was
      // recorded, not that the device is running. tavrin_audio_selection shows the two side by
      // side.
      engine.reopen_role(r, true, audio::AudioNoticeKind::SelectionChanged, r, false);
      return {};
    });
  });
}

// The chosen device and the running one can differ, for instance after a selection made while the
// engine is inactive. Both are read under one lock, and either pointer may be null.
TAVRIN_EXPORT uint32_t tavrin_audio_selection(tavrin_handle_t stack, uint32_t role, uint32_t* out_selected,
                                              uint32_t* out_running) {
  return ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY(ffi::check_role(role));
    const uint8_t r = ffi::index_of(role);
    uint32_t selected = 0;
    uint32_t running = 0;
    TAVRIN_TRY(audio_frame(stack, [&](audio::DeviceEngine& engine) -> Outcome {
      selected = engine.selection(r);
      running = engine.running_device(r);
      return {};
    }));
    if (out_selected != nullptr) *out_selected = selected;
    if (out_running != nullptr) *out_running = running;
    return {};
  });
}

TAVRIN_EXPORT uint32_t tavrin_audio_ring(tavrin_handle_t stack, const int16_t* samples, size_t count,
                                         uint32_t sample_rate_hz, uint32_t repeat) {
  return ffi::run_export([&]() -> Outcome {
    // Has to precede the copy below, which forms a range from `samples` and `count`.
    if (samples == nullptr || count == 0) return ffi::refuse(ffi::TavrinStatus::InvalidArgument, "the tone is empty");
    if (sample_rate_hz == 0) return ffi::refuse(ffi::TavrinStatus::InvalidArgument, "sample_rate_hz is zero");
    // The tone is copied before the lock is taken. The pump shares ownership of the copy, so the
    // caller may free its samples as soon as the call returns.
    auto tone = std::make_shared<const std::vector<int16_t>>(samples, samples + count);
    return audio_frame(stack, [&](audio::DeviceEngine& engine) -> Outcome {
      // Set ahead of any opening and not taken back on the paths below, so the engine counts as
      // ringing until tavrin_audio_stop_ringing, even if activation fails.
      engine.set_ringing(true);
      Outcome result;
      if (!engine.active()) {
        // Ringing opens the devices only on an automatic engine. Otherwise the call succeeds
        // without sending the tone.
        if (!engine.automatic()) return {};
        auto opened = engine.activate();
        // The error is kept, not returned at once, because the engine may be active in spite of
        // it. The tone is then still sent and the refusal reported along with it; only an engine
        // that stayed inactive ends the call here.
        if (!opened) result = std::unexpected(ffi::device_refusal(opened.error()));
        if (!engine.active()) return result;
      }
      engine.send_command(audio::pump::Ring{tone, sample_rate_hz, repeat != 0});
      return result;
    });
  });
}

// Undoes tavrin_audio_ring: clears the flag, stops the tone if the engine is active, then closes
// an automatic engine that has no known keys left. Calling it when nothing rings is not refused.
TAVRIN_EXPORT uint32_t tavrin_audio_stop_ringing(tavrin_handle_t stack) {
  return ffi::run_export([&]() -> Outcome {
    return audio_frame(stack, [](audio::DeviceEngine& engine) -> Outcome {
      engine.set_ringing(false);
      if (engine.active()) engine.send_command(audio::pump::StopRinging{});
      // An engine that is not automatic stays open, since the application decides when it closes.
      // With known keys remaining the devices stay open too.
      if (engine.automatic() && engine.known_keys().empty()) engine.close(std::nullopt);
      return {};
    });
  });
}

TAVRIN_EXPORT uint32_t tavrin_audio_set_system_echo_cancellation(tavrin_handle_t stack, tavrin_toggle_t on) {
  return ffi::run_export([&]() -> Outcome {
    // Rests on TAVRIN_TOGGLE_OFF being the highest toggle value.
    if (on > TAVRIN_TOGGLE_OFF) {
      return ffi::refuse(
          ffi::TavrinStatus::InvalidArgument,
          tavrin::util::format("on is {}, and a toggle is 0 to leave it, 1 for on or 2 for off", {on}));
    }
    return audio_frame(stack, [&](audio::DeviceEngine& engine) -> Outcome {
      // Tested inside the frame, so a bad handle or an application-mode stack is refused even when
      // nothing is to change.
      if (on == TAVRIN_TOGGLE_DEFAULT) return {};
      const bool wanted = on == TAVRIN_TOGGLE_ON;
      // Setting the value already in force must not reopen the streams, which would disturb
      // running audio for nothing.
      if (engine.echo_cancellation() == wanted) return {};
      engine.set_echo_cancellation(wanted);
      // Without open streams the stored setting is all there is to change.
      if (!engine.active()) return {};
      (void)engine.settle_open();
      // On a paired engine only the speaker's reopening below is issued; otherwise each of the two
      // roles gets its own.
      if (!engine.paired()) {
        engine.reopen_role(audio::kMicrophone, true, audio::AudioNoticeKind::RoleOpened, audio::kMicrophone, false);
      }
      engine.reopen_role(audio::kSpeaker, true, audio::AudioNoticeKind::RoleOpened, audio::kSpeaker, false);
      return {};
    });
  });
}

// Reads the master gain of one direction, which applies beside the gains of single calls.
TAVRIN_EXPORT uint32_t tavrin_audio_gain(tavrin_handle_t stack, uint32_t direction, uint32_t* out_gain) {
  return ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY(ffi::check_out(out_gain, "out_gain"));
    TAVRIN_TRY(ffi::check_direction(direction));
    uint32_t gain = 0;
    TAVRIN_TRY(audio_frame(stack, [&](audio::DeviceEngine& engine) -> Outcome {
      gain = engine.master(ffi::index_of(direction)).gain;
      return {};
    }));
    *out_gain = gain;
    return {};
  });
}

// Does not ask whether the engine is active. Because of the clamp, tavrin_audio_gain may later
// give less than was set here.
TAVRIN_EXPORT uint32_t tavrin_audio_set_gain(tavrin_handle_t stack, uint32_t direction, uint32_t gain) {
  return ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY(ffi::check_direction(direction));
    return audio_frame(stack, [&](audio::DeviceEngine& engine) -> Outcome {
      engine.set_master_gain(ffi::index_of(direction), ffi::stored_gain(gain));
      return {};
    });
  });
}

// The mute is a field of its own beside the gain, so a muted direction still reports its gain.
TAVRIN_EXPORT uint32_t tavrin_audio_muted(tavrin_handle_t stack, uint32_t direction, uint32_t* out_muted) {
  return ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY(ffi::check_out(out_muted, "out_muted"));
    TAVRIN_TRY(ffi::check_direction(direction));
    uint32_t muted = 0;
    TAVRIN_TRY(audio_frame(stack, [&](audio::DeviceEngine& engine) -> Outcome {
      muted = engine.master(ffi::index_of(direction)).muted ? 1 : 0;
      return {};
    }));
    *out_muted = muted;
    return {};
  });
}

// Any value but 0 mutes. This is not a toggle: 2, which means off in
// tavrin_audio_set_system_echo_cancellation, mutes here.
TAVRIN_EXPORT uint32_t tavrin_audio_set_muted(tavrin_handle_t stack, uint32_t direction, uint32_t muted) {
  return ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY(ffi::check_direction(direction));
    return audio_frame(stack, [&](audio::DeviceEngine& engine) -> Outcome {
      engine.set_master_muted(ffi::index_of(direction), muted != 0);
      return {};
    });
  });
}

// Unlike tavrin_audio_call_level this needs no call and has no refusal of its own once the engine
// is reached.
TAVRIN_EXPORT uint32_t tavrin_audio_level(tavrin_handle_t stack, uint32_t direction, uint32_t* out_peak) {
  return ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY(ffi::check_out(out_peak, "out_peak"));
    TAVRIN_TRY(ffi::check_direction(direction));
    uint32_t peak = 0;
    TAVRIN_TRY(audio_frame(stack, [&](audio::DeviceEngine& engine) -> Outcome {
      peak = engine.master_level(ffi::index_of(direction));
      return {};
    }));
    *out_peak = peak;
    return {};
  });
}

// The call handle goes straight to the engine, which looks it up itself; only the stack is
// resolved through the registry.
TAVRIN_EXPORT uint32_t tavrin_audio_call_gain(tavrin_handle_t stack, tavrin_handle_t call, uint32_t direction,
                                              uint32_t* out_gain) {
  return ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY(ffi::check_out(out_gain, "out_gain"));
    TAVRIN_TRY(ffi::check_direction(direction));
    uint32_t gain = 0;
    TAVRIN_TRY(audio_frame(stack, [&](audio::DeviceEngine& engine) -> Outcome {
      auto got = engine.call_gain(call, ffi::index_of(direction));
      if (!got) return std::unexpected(ffi::not_carried(call));
      gain = *got;
      return {};
    }));
    *out_gain = gain;
    return {};
  });
}

TAVRIN_EXPORT uint32_t tavrin_audio_call_set_gain(tavrin_handle_t stack, tavrin_handle_t call, uint32_t direction,
                                                  uint32_t gain) {
  return ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY(ffi::check_direction(direction));
    return audio_frame(stack, [&](audio::DeviceEngine& engine) -> Outcome {
      // Finding the call and storing its gain are one engine operation under the mutex, so there
      // is no separate lookup to go stale.
      if (!engine.call_set_gain(call, ffi::index_of(direction), ffi::stored_gain(gain))) {
        return std::unexpected(ffi::not_carried(call));
      }
      return {};
    });
  });
}

TAVRIN_EXPORT uint32_t tavrin_audio_call_muted(tavrin_handle_t stack, tavrin_handle_t call, uint32_t direction,
                                               uint32_t* out_muted) {
  return ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY(ffi::check_out(out_muted, "out_muted"));
    TAVRIN_TRY(ffi::check_direction(direction));
    uint32_t muted = 0;
    TAVRIN_TRY(audio_frame(stack, [&](audio::DeviceEngine& engine) -> Outcome {
      auto got = engine.call_muted(call, ffi::index_of(direction));
      // Tests whether there is an answer, not what it is: a carried call that is not muted gives
      // an answer holding false, and only the next line reads it.
      if (!got) return std::unexpected(ffi::not_carried(call));
      muted = *got ? 1 : 0;
      return {};
    }));
    *out_muted = muted;
    return {};
  });
}

TAVRIN_EXPORT uint32_t tavrin_audio_call_set_muted(tavrin_handle_t stack, tavrin_handle_t call, uint32_t direction,
                                                   uint32_t muted) {
  return ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY(ffi::check_direction(direction));
    return audio_frame(stack, [&](audio::DeviceEngine& engine) -> Outcome {
      // False means that the call is not carried, not that it was left unmuted.
      if (!engine.call_set_muted(call, ffi::index_of(direction), muted != 0)) {
        return std::unexpected(ffi::not_carried(call));
      }
      return {};
    });
  });
}

// A call without media is refused with WrongState and not reported as a peak of 0, so silence and
// absence stay distinct.
TAVRIN_EXPORT uint32_t tavrin_audio_call_level(tavrin_handle_t stack, tavrin_handle_t call, uint32_t direction,
                                               uint32_t* out_peak) {
  return ffi::run_export([&]() -> Outcome {
    TAVRIN_TRY(ffi::check_out(out_peak, "out_peak"));
    TAVRIN_TRY(ffi::check_direction(direction));
    uint32_t peak = 0;
    TAVRIN_TRY(audio_frame(stack, [&](audio::DeviceEngine& engine) -> Outcome {
      auto got = engine.call_level(call, ffi::index_of(direction));
      if (!got) return std::unexpected(ffi::not_carried(call));
      peak = *got;
      return {};
    }));
    *out_peak = peak;
    return {};
  });
}

}  // extern "C"
