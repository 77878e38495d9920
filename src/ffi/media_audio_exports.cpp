// Application-mode audio: tavrin_media_capture (one frame in, at most one
// packet out), tavrin_media_playback (one frame out) and
// tavrin_media_set_app_rate (the rate frames cross the interface at), each
// in the media frame.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/session/call_media_session.hpp"
#include "ffi/config_common.hpp"
#include "ffi/error_status.hpp"
#include "ffi/media_frame.hpp"
#include "ffi/panic.hpp"
#include "ffi/records_versioned.hpp"
#include "tavrin.h"
#include "util/text.hpp"

namespace tavrin::ffi {

namespace {

// The frame kinds playback reports.
uint32_t frame_kind_number(engine::PlaybackKind kind) {
  switch (kind) {
    case engine::PlaybackKind::Decoded: return 1;
    case engine::PlaybackKind::Concealed: return 2;
    case engine::PlaybackKind::NoiseFilled: return 3;
    case engine::PlaybackKind::Silence: return 4;
  }
  return 4;
}

uint32_t capture(uint64_t media, uint64_t now_ms, const int16_t* samples, size_t samples_len,
                 tavrin_media_packet_t* packet) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(ours, read_outgoing_packet(packet));
    if (samples == nullptr) return invalid_argument("samples is null");
    TAVRIN_TRY(media_frame(media, now_ms, [&](MediaCall& call) -> Outcome {
      const uint64_t frame = call.session.frame_samples();
      if (samples_len != frame) {
        return invalid_argument(
            util::format("a frame of this call is {} samples and {} were given", {frame, samples_len}));
      }
      auto sent = call.session.capture(std::span(samples, samples_len), call.now);
      if (!sent) return std::unexpected(engine_error_status(sent.error()));
      return hand_out_packet(*ours, *sent);
    }));
    return write_outgoing_packet(packet, *ours);
  });
}

uint32_t playback(uint64_t media, int16_t* samples, size_t samples_capacity, size_t* out_frame_samples,
                  uint32_t* out_kind) {
  return run_export([&]() -> Outcome {
    if (samples == nullptr && samples_capacity != 0) return invalid_argument("samples is null");
    uint32_t kind = 0;
    TAVRIN_TRY(media_frame(media, std::nullopt, [&](MediaCall& call) -> Outcome {
      const uint64_t frame = call.session.frame_samples();
      // The one output a media export writes also when it then refuses.
      if (out_frame_samples != nullptr) *out_frame_samples = static_cast<size_t>(frame);
      if (samples_capacity < frame) {
        return refuse(TavrinStatus::BufferTooSmall,
                      util::format("a frame is {} samples and there is room for {}", {frame, samples_capacity}));
      }
      kind = frame_kind_number(call.session.playback(std::span(samples, static_cast<size_t>(frame))));
      return {};
    }));
    if (out_kind != nullptr) *out_kind = kind;
    return {};
  });
}

uint32_t set_app_rate(uint64_t media, uint32_t rate) {
  return run_export([&]() -> Outcome {
    return media_frame(media, std::nullopt, [&](MediaCall& call) -> Outcome {
      if (call.entry.device_mode) {
        return refuse(TavrinStatus::WrongState,
                      "this stack runs its audio in device mode, where the audio engine and not the application "
                      "takes the call's frames");
      }
      auto set = call.session.set_app_rate(rate != 0, rate);
      if (!set) return std::unexpected(engine_error_status(set.error()));
      return {};
    });
  });
}

}  // namespace

}  // namespace tavrin::ffi

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_capture(tavrin_handle_t media, uint64_t now_ms, const int16_t* samples,
                                                      size_t samples_len, tavrin_media_packet_t* packet) {
  return tavrin::ffi::capture(media, now_ms, samples, samples_len, packet);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_playback(tavrin_handle_t media, int16_t* samples,
                                                       size_t samples_capacity, size_t* out_frame_samples,
                                                       uint32_t* out_kind) {
  return tavrin::ffi::playback(media, samples, samples_capacity, out_frame_samples, out_kind);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_set_app_rate(tavrin_handle_t media, uint32_t rate) {
  return tavrin::ffi::set_app_rate(media, rate);
}
