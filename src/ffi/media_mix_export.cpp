// tavrin_media_mix: two calls mixed with the application's own audio into a
// local three-way call, one frame each way: the application hears both
// calls, each call hears the application and the other call, at the calls'
// own rate.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/engine.hpp"
#include "engine/joined_pairs.hpp"
#include "engine/session/call_media_session.hpp"
#include "ffi/config_common.hpp"
#include "ffi/error_status.hpp"
#include "ffi/handles.hpp"
#include "ffi/media_frame.hpp"
#include "ffi/panic.hpp"
#include "ffi/records_versioned.hpp"
#include "tavrin.h"
#include "util/text.hpp"

namespace tavrin::ffi {

namespace {

// Frames cross at the codec's decode rate: no application rate of its own.
bool at_codec_rate(const engine::CallMediaSession& session) {
  return session.app_sample_rate() == engine::codec_decode_rate(session.codec());
}

uint32_t mix(uint64_t a, uint64_t b, uint64_t now_ms, const int16_t* mic, size_t mic_len, int16_t* local,
             size_t local_len, tavrin_media_packet_t* packet_a, tavrin_media_packet_t* packet_b) {
  return run_export([&]() -> Outcome {
    // 1. Both packet records are read before either's buffers are checked.
    for (const tavrin_media_packet_t* packet : {packet_a, packet_b}) {
      if (auto read = read_media_packet_struct(packet); !read) return std::unexpected(std::move(read.error()));
    }
    TAVRIN_TRY_READ(ours_a, read_outgoing_packet(packet_a));
    TAVRIN_TRY_READ(ours_b, read_outgoing_packet(packet_b));
    if (mic == nullptr && mic_len != 0) return invalid_argument("mic is null");
    if (local == nullptr && local_len != 0) return invalid_argument("local is null");
    // 2. a's clock converts now_ms.
    TAVRIN_TRY_READ(entry_a, resolve_media_handle(a));
    TAVRIN_TRY_READ(now, media_now(**entry_a, now_ms));
    // 3. The frame over two sessions: both handles, the frame list, then the
    // two sessions in the order they were made, whichever order they are
    // named in and whichever handles name them. The same call named twice
    // is refused at its second entry.
    TAVRIN_TRY_READ(entry_b, resolve_media_handle(b));
    TAVRIN_TRY(check_outside_media_frames());
    FrameListEntry listed_a((*entry_a)->stack);
    FrameListEntry listed_b((*entry_b)->stack);
    auto entered = engine::enter_media_pair((*entry_a)->session, (*entry_b)->session);
    if (!entered) return std::unexpected(media_refusal_status(entered.error()));
    engine::CallMediaSession& session_a = call_session(entered->first);
    engine::CallMediaSession& session_b = call_session(entered->second);
    // 4. Both at their codec's rate.
    if (!at_codec_rate(session_a) || !at_codec_rate(session_b)) {
      return refuse(TavrinStatus::WrongState,
                    "a pair is mixed at its codec's rate, and one of these calls has an application rate of its "
                    "own: set it back to 0, or mix the calls in a local conference, which takes any rate");
    }
    // 5. One frame length for the two calls, the microphone and this end.
    const uint64_t frame = session_a.codec_state().frame_samples;
    if (session_b.codec_state().frame_samples != frame || mic_len != frame || local_len != frame) {
      return invalid_argument(util::format(
          "a frame of this pair is {} samples, mic was {} and local {}, or the two calls no longer agree on a "
          "frame length",
          {frame, mic_len, local_len}));
    }
    // 6. The mix; calls that decode at different rates are refused here.
    auto mixed = engine::Engine::mix_media(session_a, session_b, std::span(mic, mic_len), std::span(local, local_len),
                                           *now);
    if (!mixed) return std::unexpected(engine_error_status(mixed.error()));
    // 7. Both datagrams out while the sessions still hold their bytes; if
    // either does not fit, both are lost and neither record is written.
    TAVRIN_TRY(hand_out_packet(*ours_a, mixed->a));
    TAVRIN_TRY(hand_out_packet(*ours_b, mixed->b));
    TAVRIN_TRY(write_outgoing_packet(packet_a, *ours_a));
    return write_outgoing_packet(packet_b, *ours_b);
  });
}

}  // namespace

}  // namespace tavrin::ffi

extern "C" TAVRIN_EXPORT uint32_t tavrin_media_mix(tavrin_handle_t a, tavrin_handle_t b, uint64_t now_ms,
                                                  const int16_t* mic, size_t mic_len, int16_t* local,
                                                  size_t local_len, tavrin_media_packet_t* packet_a,
                                                  tavrin_media_packet_t* packet_b) {
  return tavrin::ffi::mix(a, b, now_ms, mic, mic_len, local, local_len, packet_a, packet_b);
}
