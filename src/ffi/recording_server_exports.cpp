// Recording a call at a recording server: tavrin_call_record_to places the
// recording call and hands out its handle, tavrin_call_stop_recording_to
// stops the copies and ends the recording call, and
// tavrin_media_poll_recording hands out the copies of a call's RTP that wait
// for the server, one per call, by the packet convention.
#include <optional>

#include "engine/engine.hpp"
#include "engine/server_recordings.hpp"
#include "engine/session/call_media_session.hpp"
#include "ffi/call_frame.hpp"
#include "ffi/call_media_setup.hpp"
#include "ffi/config_common.hpp"
#include "ffi/error_status.hpp"
#include "ffi/media_frame.hpp"
#include "ffi/packet_buffer.hpp"
#include "ffi/panic.hpp"
#include "ffi/records_checks.hpp"
#include "ffi/records_versioned.hpp"
#include "ffi/stack.hpp"
#include "ffi/stack_transports.hpp"
#include "tavrin.h"
#include "ua/user_agent.hpp"

namespace tavrin::ffi {

namespace {

// Places the recording call in two stages: what can be judged from the arguments alone is refused
// before the call is entered, and what needs the stack's state is checked inside the frame. The
// handle is collected in minted and reaches the caller only once the frame has succeeded.
uint32_t record_to(uint64_t stack, uint64_t call, const tavrin_record_config_t* config, uint64_t* out_recording,
                   uint64_t now_ms) {
  return run_export([&]() -> Outcome {
    // Tested first, so that no recording call is placed when there is nowhere to put its handle.
    if (out_recording == nullptr) return invalid_argument("out_recording is null");
    TAVRIN_TRY_READ(request, check_record_config(config));
    uint64_t minted = 0;
    TAVRIN_TRY(call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) -> Outcome {
      StackState& state = held.state;
      // Whether a transport is bound can only be told with the stack's state at hand. Without a
      // destination there is nothing to check, because check_record_config has then already
      // refused anything but the main transport.
      if (request->destination) TAVRIN_TRY(check_stack_transport(state, request->transport));
      TAVRIN_TRY_READ(engine, stack_media_engine(state));
      const engine::RecordToConfig settings{.server = *request->server,
                                            .destination = request->destination,
                                            .transport = request->transport,
                                            .this_end = request->this_end,
                                            .far_end = request->far_end};
      auto recording = (*engine)->record_to(agent, id, settings, held.now);
      if (!recording) return std::unexpected(engine_error_status(recording.error()));
      // A full table leaves the recording running without a handle.
      auto handle = state.calls.find_or_mint(*recording);
      // The caller gets Exhausted and out_recording stays unwritten. The recording can still be
      // ended through stop_recording_to, which names the recorded call and needs no recording
      // handle.
      if (!handle) return refuse(TavrinStatus::Exhausted, kNoRoomForCallText);
      minted = *handle;
      return {};
    }));
    *out_recording = minted;
    return {};
  });
}

// Takes the handle of the recorded call, the same one record_to was given, and not the handle that
// record_to handed out.
uint32_t stop_recording_to(uint64_t stack, uint64_t call, uint64_t now_ms) {
  return run_export([&]() -> Outcome {
    return call_frame(stack, call, now_ms, [&](StackCall& held, ua::UserAgent& agent, uint32_t id) -> Outcome {
      TAVRIN_TRY_READ(engine, stack_media_engine(held.state));
      return engine_outcome((*engine)->stop_recording_to(agent, id, held.now));
    });
  });
}

// Works on ours, a local copy of the caller's record, and writes it back after the media frame has
// ended. A failure before that leaves the caller's record and out_far_end as they were.
uint32_t poll_recording(uint64_t media, tavrin_media_packet_t* packet, uint32_t* out_far_end) {
  return run_export([&]() -> Outcome {
    if (out_far_end == nullptr) return invalid_argument("out_far_end is null");
    auto ours = read_outgoing_packet(packet);
    if (!ours) return std::unexpected(std::move(ours.error()));
    uint32_t far_end = 0;
    TAVRIN_TRY(media_frame(media, std::nullopt, [&](MediaCall& held) -> Outcome {
      // The copy is reached through a pointer obtained from the session, so its side, destination
      // and bytes are all used up inside the frame.
      const engine::ForkCopy* copy = held.session.poll_recording();
      // Recording packets always go as datagrams from their stream's socket.
      ours->protocol = TAVRIN_TRANSPORT_UDP;
      // Nothing waiting is a success, not an error: the record is still written back, and
      // out_far_end becomes 0.
      if (!copy) return {};
      // 1 marks audio of the remote side. As 0 is also what an empty poll gives, the value means
      // something only together with a packet.
      far_end = copy->side == engine::ForkSide::Remote ? 1 : 0;
      return fill_packet_buffer(*ours, copy->destination, copy->bytes, TAVRIN_TRANSPORT_UDP);
    }));
    TAVRIN_TRY(write_media_packet_struct(packet, *ours));
    *out_far_end = far_end;
    return {};
  });
}

}  // namespace

}  // namespace tavrin::ffi

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_record_to(tavrin_handle_t stack, tavrin_handle_t call,
                                                       const tavrin_record_config_t* config,
                                                       tavrin_handle_t* out_recording, uint64_t now_ms) {
  return tavrin::ffi::record_to(stack, call, config, out_recording, now_ms);
}

extern "C" TAVRIN_EXPORT uint32_t tavrin_call_stop_recording_to(tavrin_handle_t stack, tavrin_handle_t call,
                                                               uint64_t now_ms) {
  return tavrin::ffi::stop_recording_to(stack, call, now_ms);
}

// Goes by the media handle alone and takes no time, unlike the two calls above, which enter
// through the stack.
extern "C" TAVRIN_EXPORT uint32_t tavrin_media_poll_recording(tavrin_handle_t media, tavrin_media_packet_t* packet,
                                                             uint32_t* out_far_end) {
  return tavrin::ffi::poll_recording(media, packet, out_far_end);
}
