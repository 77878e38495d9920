// The capture path: one captured frame through the processor, hold, tones,
// the recording tap, the direction, telephone events, speech detection, the
// encoder and RTP/SRTP to at most one packet, routed along the ICE path.
#include "engine/session/call_media_session.hpp"

#include <algorithm>
#include <limits>

#include "engine/engine_errors.hpp"
#include "media/nway/mix_into.hpp"
#include "rtp/rtp_header.hpp"

namespace tavrin::engine {
namespace {

// The test subtracts from the maximum instead of adding first, so the check itself cannot wrap.
// With a at max - 1, b = 1 gives max exactly and b = 2 is clamped to max.
uint64_t add_saturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

std::expected<std::optional<MediaTransmit>, EngineError> CallMediaSession::capture(std::span<const int16_t> samples,
                                                                                   util::Instant now) {
  AppRateConverters* converters = app_rate_converters();
  if (converters == nullptr) return capture_frame(samples, now);
  // Checked before the conversion, so a frame with nowhere to go never passes through the
  // converter. The whole pipeline is skipped too: no tone is rendered, the recording gets nothing
  // and the RTP timestamp is not advanced here.
  if (ice_without_path()) return std::nullopt;
  converters->from_app.convert(samples, converters->scratch);
  return send_captured(converters->scratch, now);
}

std::expected<std::optional<MediaTransmit>, EngineError> CallMediaSession::capture_frame(
    std::span<const int16_t> samples, util::Instant now) {
  if (ice_without_path()) return std::nullopt;
  return send_captured(samples, now);
}

std::expected<std::optional<MediaTransmit>, EngineError> CallMediaSession::send_captured(
    std::span<const int16_t> samples, util::Instant now) {
  auto length = capture_pipeline(samples, now);
  if (!length) return std::unexpected(std::move(length.error()));
  // An empty length is not an error: the frame was consumed but produced no packet, so there is
  // nothing to route.
  if (!*length) return std::nullopt;
  return route_packet(PacketKind::Rtp, **length, rtp_.peer_address(), now);
}

std::expected<std::optional<size_t>, EngineError> CallMediaSession::capture_pipeline(std::span<const int16_t> samples,
                                                                                     util::Instant now) {
  // 1. The capture instant the sender reports use.
  rtp_.set_last_capture(now.saturating_since(started_at_), rtp_.next_timestamp());
  // The buffer only grows, and the span is cut to this frame's length so that samples left from a
  // longer frame are never read.
  if (frame_.size() < samples.size()) frame_.resize(samples.size());
  std::span<int16_t> frame = std::span(frame_).first(samples.size());
  std::copy(samples.begin(), samples.end(), frame.begin());
  // 2. The application's processor.
  frame = run_processor(frame);
  // 3. Held: silence unless the stack sends the application's audio on hold.
  if (holding_ && !held_audio_frames_) std::fill(frame.begin(), frame.end(), int16_t{0});
  // 4. In-band digits and the consent tone.
  const bool eligible = !play_tones(frame);
  // 5. The local recording hears this end's side.
  tap_recording(frame);
  // 6. Nothing leaves while the direction does not send.
  if (!sends()) return no_packet();
  // 7. Telephone events in place of the audio.
  if (!telephone_event_payload_type_) {
    // Without a negotiated payload type the sender is emptied on each frame that reaches this
    // step, so no event waits in it.
    sender_.clear();
  } else {
    auto event = send_telephone_events(now);
    if (!event) return std::unexpected(std::move(event.error()));
    // An event packet replaces the audio, so the detector and encoder do not see this frame. An
    // empty result falls through to audio.
    if (*event) {
      count_sent(rtp::kTelephoneEventPayloadLen);
      return *event;
    }
  }
  // 8. Silence suppression.
  if (silence_suppression_ && eligible && speech_detector_.process(frame).silent) return no_packet();
  // 9. The encoder, RTP and SRTP.
  return encode_and_send(frame);
}

// Works on a copy in the slot's near buffer and may return a shorter frame: 960 samples with a
// near buffer of 480 come back as the first 480, and the later steps see only those. The far
// reference stays empty when its buffer holds fewer than n samples.
std::span<int16_t> CallMediaSession::run_processor(std::span<int16_t> frame) {
  if (!processor_) return frame;
  ProcessorSlot& slot = *processor_;
  const size_t n = std::min(frame.size(), slot.near.size());
  std::span<int16_t> near = std::span(slot.near).first(n);
  std::copy_n(frame.begin(), n, near.begin());
  std::span<const int16_t> far;
  if (slot.far.size() >= n) {
    std::span<int16_t> reference = std::span(slot.far).first(n);
    slot.history.reference(reference, slot.render_delay);
    far = reference;
  }
  slot.processor->process(near, far);
  frame = frame.first(n);
  std::copy(near.begin(), near.end(), frame.begin());
  return frame;
}

bool CallMediaSession::play_tones(std::span<int16_t> frame) {
  // In-band digits wait until the telephone event sender is idle with an empty queue, so the two
  // forms are not started together.
  const bool events_quiet = !telephone_event_payload_type_ || (sender_.idle() && sender_.queue().empty());
  const bool dtmf_runs = events_quiet && (!dtmf_generator_.finished() || !inband_digits_.empty());
  if (dtmf_runs) {
    size_t position = 0;
    // One frame can hold the end of one digit and the start of the next, so rendering continues
    // from the position reached. The break on zero samples written keeps the loop from spinning.
    while (position < frame.size()) {
      if (!dtmf_generator_.finished()) {
        const size_t written = dtmf_generator_.render(frame.subspan(position));
        if (written == 0) break;
        position += written;
        continue;
      }
      const auto digit = inband_digits_.pop_front();
      if (!digit) break;
      // Durations are converted to samples: at a rate of 8000, per_ms is 8 and a 100 ms digit
      // lasts 800 samples. The last argument adds the gap to that length.
      const size_t per_ms = tone_rate_ / 1000;
      dtmf_generator_.start(digit->event, kToneLevelDbm0, kToneLevelDbm0, tone_rate_, digit->millis * per_ms,
                            (size_t{digit->millis} + kToneGapMillis) * per_ms);
    }
  }
  if (consent_tone_) {
    if (tone_buffer_.size() != frame.size()) tone_buffer_.resize(frame.size());
    consent_tone_->render(tone_buffer_);
    media::nway::mix_into_saturating(frame, tone_buffer_);
  }
  // dtmf_runs was fixed before rendering, so a frame in which the last digit ends still counts as
  // tone and bypasses silence suppression.
  return dtmf_runs || consent_tone_.has_value();
}

void CallMediaSession::tap_recording(std::span<const int16_t> frame) {
  if (!recording_) return;
  std::span<const int16_t> heard = frame;
  // Only SendRecv passes the real samples. Otherwise the recording gets zeros of the same length,
  // so it still receives a full frame.
  if (direction_ != MediaDirection::SendRecv) {
    if (silence_.size() < frame.size()) silence_.resize(frame.size());
    heard = std::span<const int16_t>(silence_).first(frame.size());
  }
  // A failed tap ends the recording, not the call: the frame carries on to the later steps.
  if (auto tapped = recording_->tap_capture(heard); !tapped) end_recording(std::move(tapped.error()));
}

// Moves the timestamp on by one frame so that the silent time shows as a gap, and marks the next
// packet as the start of new audio.
std::optional<size_t> CallMediaSession::no_packet() {
  rtp_.skip_timestamp(frame_ticks_);
  rtp_.set_marker_pending(true);
  return std::nullopt;
}

void CallMediaSession::count_sent(uint64_t octets) {
  packets_sent_ = add_saturating(packets_sent_, 1);
  octets_sent_ = add_saturating(octets_sent_, octets);
}

std::expected<std::optional<size_t>, EngineError> CallMediaSession::encode_and_send(std::span<const int16_t> frame) {
  auto encoded = encode_frame(codec_state_, frame, encode_buffer_);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  if (encoded->bytes == 0) return no_packet();
  uint32_t skipped_ticks = 0;
  if (encoded->skipped_samples > 0) {
    // Scales skipped codec samples to RTP ticks: 80 samples skipped, with 160 ticks and 320
    // samples per frame, give 40. The max avoids division by zero.
    const uint64_t ticks = encoded->skipped_samples * frame_ticks_ / std::max<uint64_t>(codec_frame_samples_, 1);
    skipped_ticks = ticks > std::numeric_limits<uint32_t>::max() ? frame_ticks_ : static_cast<uint32_t>(ticks);
    if (skipped_ticks > 0) {
      rtp_.skip_timestamp(skipped_ticks);
      rtp_.set_marker_pending(true);
    }
  }
  const std::span<const uint8_t> payload = std::span(encode_buffer_).first(encoded->bytes);
  // Ticks already skipped come off this packet's step, so 40 skipped out of 160 leaves 120 and the
  // total stays one frame. It stops at 0 when the skip covers a frame or more.
  const uint32_t step = frame_ticks_ > skipped_ticks ? frame_ticks_ - skipped_ticks : 0;
  auto written = rtp_.send_audio(payload, step, packet_buffer_);
  if (!written) {
    // Missing keys drop the frame quietly and leave the sent counters alone; other failures are
    // reported as a packet that is too long.
    if (written.error().kind == rtp::RtpErrorKind::AwaitingKeys) return std::nullopt;
    return std::unexpected(engine_errors::packet_too_long(payload.size(), packet_buffer_.size()));
  }
  count_sent(payload.size());
  if (forks_) {
    // The header fields are read back from the finished packet, but the payload comes from the
    // encode buffer, because SRTP may have encrypted the packet's copy. That span is a view, valid
    // only until the buffer is next written.
    if (auto header = rtp::RtpHeader::parse(std::span(packet_buffer_).first(*written))) {
      send_to_forks(ForkSide::Local, ForkPacket{.timestamp = header->timestamp,
                                                .ssrc = header->ssrc,
                                                .sequence = header->sequence,
                                                .payload_type = header->payload_type,
                                                .marker = header->marker,
                                                .payload = payload});
    }
  }
  return *written;
}

}  // namespace tavrin::engine
