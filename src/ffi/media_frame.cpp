// The media export frame and the packet convention.
#include "ffi/media_frame.hpp"

#include <string>
#include <utility>

#include "engine/session/call_media_session.hpp"
#include "ffi/arguments.hpp"
#include "ffi/handles.hpp"
#include "ffi/packet_buffer.hpp"
#include "ffi/records_versioned.hpp"

namespace tavrin::ffi {

Outcome check_outside_media_frames() {
  if (!frame_list::empty()) return refuse(TavrinStatus::Busy, kInsideMediaFrameText);
  return {};
}

Refusal media_refusal_status(engine::MediaRefusal refusal) {
  TavrinStatus status =
      refusal == engine::MediaRefusal::AlreadyInside ? TavrinStatus::Busy : TavrinStatus::WrongState;
  return {status, std::string(engine::media_refusal_text(refusal))};
}

std::expected<engine::MediaEntry, Refusal> enter_call_media(const MediaHandleEntry& entry) {
  auto entered = engine::enter_media(entry.session);
  if (!entered) return std::unexpected(media_refusal_status(entered.error()));
  return std::move(*entered);
}

engine::CallMediaSession& call_session(const engine::MediaEntry& entry) {
  return static_cast<engine::CallMediaSession&>(entry.session());
}

std::expected<util::Instant, Refusal> media_now(const MediaHandleEntry& entry, uint64_t now_ms) {
  return check_now_ms_arg(entry.clock_origin, now_ms);
}

Outcome media_frame(uint64_t media, std::optional<uint64_t> now_ms, MediaOperation operation) {
  // Step 2's answer is read first so that the session is upgraded only for
  // a frame that runs; it is reported after step 1's statuses, as ordered.
  // Step 1 copies what the frame needs of the entry and upgrades its session
  // in the same step, so no reference to the entry is taken.
  const bool inside = !frame_list::empty();
  MediaHandleEntry fields;
  std::shared_ptr<engine::MediaSession> session;
  auto found = resolve_for_frame(media, !inside, fields, session);
  if (!found) return std::unexpected(handle_error_status(found.error()));
  if (inside) return refuse(TavrinStatus::Busy, kInsideMediaFrameText);
  // Declared in this order so that they go in reverse: the session (lock,
  // held set, reference), then the frame list's entry.
  FrameListEntry listed(fields.stack);
  engine::MediaEntry entered;
  if (auto refused = entered.enter(std::move(session), engine::PoisonedBy::Holder)) {
    return std::unexpected(media_refusal_status(*refused));
  }
  // With the session locked, an exception leaving the operation poisons it
  // here, on its way to run_export, without an exception count per frame.
  try {
    util::Instant now = fields.clock_origin;
    if (now_ms) {
      auto converted = media_now(fields, *now_ms);
      if (!converted) return std::unexpected(std::move(converted.error()));
      now = *converted;
    }
    MediaCall call{call_session(entered), fields, now};
    return operation(call);
  } catch (...) {
    entered.session().poison();
    throw;
  }
}

std::expected<tavrin_media_packet_t, Refusal> read_outgoing_packet(const tavrin_media_packet_t* packet) {
  tavrin_media_packet_t ours;
  if (packet != nullptr && packet->size == sizeof(tavrin_media_packet_t)) {
    // This build's own size, as nearly every caller declares: the size rule
    // reads the whole record as it is.
    ours = *packet;
  } else {
    auto read = read_media_packet_struct(packet);
    if (!read) return std::unexpected(std::move(read.error()));
    ours = *read;
  }
  ours.len = 0;
  ours.destination_len = 0;
  ours.protocol = TAVRIN_TRANSPORT_UDP;
  if (Outcome checked = check_packet_buffers(ours); !checked) return std::unexpected(std::move(checked.error()));
  return ours;
}

Outcome hand_out_packet(tavrin_media_packet_t& ours, const std::optional<engine::MediaTransmit>& datagram) {
  if (!datagram) return {};
  // A datagram over a stream goes on the connection to the call's TURN
  // server; the session tells only that it is a stream, and the relays it
  // reaches run over TCP.
  uint32_t transport = datagram->over_stream ? TAVRIN_TRANSPORT_TCP : TAVRIN_TRANSPORT_UDP;
  return fill_packet_buffer(ours, datagram->destination, datagram->payload, transport);
}

Outcome poll_media_datagram(uint64_t media, uint64_t now_ms, tavrin_media_packet_t* packet,
                            util::FunctionRef<std::optional<engine::MediaTransmit>(MediaCall&)> next) {
  auto ours = read_outgoing_packet(packet);
  if (!ours) return std::unexpected(std::move(ours.error()));
  Outcome polled = media_frame(media, now_ms, [&](MediaCall& call) { return hand_out_packet(*ours, next(call)); });
  if (!polled) return polled;
  return write_outgoing_packet(packet, *ours);
}

Outcome write_outgoing_packet(tavrin_media_packet_t* packet, const tavrin_media_packet_t& ours) {
  if (packet->size == sizeof(tavrin_media_packet_t)) {
    // This build's own size: the size rule writes the whole record back.
    *packet = ours;
    return {};
  }
  return write_media_packet_struct(packet, ours);
}

}  // namespace tavrin::ffi
