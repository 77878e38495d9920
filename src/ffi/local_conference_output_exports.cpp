// What a local conference puts out besides this end's speaker: its members'
// packets (tavrin_local_conference_poll_transmit) and a recording of the mix
// (tavrin_local_conference_record_start and _record_stop).
#include <optional>
#include <string>
#include <utility>

#include "engine/engine_errors.hpp"
#include "engine/local_conference_mixer.hpp"
#include "engine/recording_file.hpp"
#include "ffi/config_common.hpp"
#include "ffi/local_conference_frame.hpp"
#include "ffi/media_frame.hpp"
#include "ffi/packet_buffer.hpp"
#include "ffi/panic.hpp"
#include "ffi/records_checks.hpp"
#include "ffi/records_versioned.hpp"
#include "ffi/recording_settings.hpp"
#include "tavrin.h"

namespace tavrin::ffi {
namespace {

uint32_t poll_transmit(uint64_t conference, uint64_t* out_call, tavrin_media_packet_t* packet) {
  return run_export([&]() -> Outcome {
    if (out_call == nullptr) return invalid_argument("out_call is null");
    TAVRIN_TRY_READ(ours, read_outgoing_packet(packet));
    uint64_t member = TAVRIN_HANDLE_NONE;
    TAVRIN_TRY(conference_frame(conference, [&](ConferenceAccess& access) -> Outcome {
      // Copied out of the queue's slot, which keeps its storage for the
      // packets of later ticks.
      const engine::ConferencePacket* next = access.conference.peek_transmit();
      if (next == nullptr) return {};
      member = access.cell.handle_of(engine::ConferenceMember::of_call(next->call));
      // As for a call's own packets: one over a stream goes to the call's
      // TURN server on its TCP connection.
      const uint32_t transport = next->over_stream ? TAVRIN_TRANSPORT_TCP : TAVRIN_TRANSPORT_UDP;
      Outcome filled = fill_packet_buffer(*ours, next->destination, next->bytes, transport);
      access.conference.pop_transmit();
      return filled;
    }));
    TAVRIN_TRY(write_media_packet_struct(packet, *ours));
    *out_call = member;
    return {};
  });
}

uint32_t record_start(uint64_t conference, const char* path, size_t path_len,
                      const tavrin_recording_options_t* options) {
  return run_export([&]() -> Outcome {
    TAVRIN_TRY_READ(name, check_recording_path(path, path_len));
    TAVRIN_TRY_READ(read_settings, read_recording_settings(options));
    const engine::LocalRecordingOptions& settings = *read_settings;
    if (settings.stereo) return std::unexpected(conference_error_status(engine::engine_errors::conference_stereo()));
    return conference_frame(conference, [&](ConferenceAccess& access) -> Outcome {
      if (access.conference.recording()) {
        return refuse(TavrinStatus::WrongState, "this conference is already being recorded");
      }
      auto file = engine::open_recording_file(*name);
      if (!file) return invalid_argument(std::move(file.error().sentence));
      return conference_outcome(access.conference.start_recording(std::move(*file), settings));
    });
  });
}

uint32_t record_stop(uint64_t conference) {
  return run_export([&]() -> Outcome {
    return conference_frame(conference, [&](ConferenceAccess& access) -> Outcome {
      return conference_outcome(access.conference.stop_recording());
    });
  });
}

}  // namespace
}  // namespace tavrin::ffi

extern "C" TAVRIN_EXPORT uint32_t tavrin_local_conference_poll_transmit(tavrin_handle_t conference,
                                                                        tavrin_handle_t* out_call,
                                                                        tavrin_media_packet_t* packet) {
  return tavrin::ffi::poll_transmit(conference, out_call, packet);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_local_conference_record_start(tavrin_handle_t conference, const char* path,
                                                                       size_t path_len,
                                                                       const tavrin_recording_options_t* options) {
  return tavrin::ffi::record_start(conference, path, path_len, options);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_local_conference_record_stop(tavrin_handle_t conference) {
  return tavrin::ffi::record_stop(conference);
}
