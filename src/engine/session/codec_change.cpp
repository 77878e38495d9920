// A running call media session moving to another codec: the RTP stream stays
// (SSRC, sequence numbers, SRTP contexts) and everything the session derived
// from the old codec (its instance, frame sizes, rates, detectors, processor
// buffers, payload numbers) is derived again from the new one.
#include <utility>

#include "engine/session/call_media_session.hpp"
#include "media/opus_codec.hpp"

namespace tavrin::engine {

RtcpTarget CallMediaSession::rtcp_target_of(const RtcpArrangement& rtcp) {
  switch (rtcp.kind) {
    case RtcpArrangement::Kind::Multiplexed: return RtcpToRtpAddress{};
    case RtcpArrangement::Kind::Separate: return rtcp.remote;
    case RtcpArrangement::Kind::None: break;
  }
  return NoRtcp{};
}

void CallMediaSession::use_payload_numbers(const AgreedStream& agreed) {
  codec_payload_type_ = agreed.local_payload_type;
  telephone_event_receiver_.reset();
  telephone_event_payload_type_.reset();
  if (agreed.telephone_event) {
    telephone_event_payload_type_ = agreed.telephone_event->second;
    telephone_event_receiver_.emplace(agreed.telephone_event->first);
  }
}

void CallMediaSession::change_codec(CodecChange change, util::Instant now) {
  const uint32_t old_rate = codec_decode_rate(codec_);
  const uint32_t rate = codec_decode_rate(change.codec);

  rtp_.set_codec(change.stream);
  rtp_.reset_receive();
  install_sdes_keys(rtp_, std::move(change.keys));

  if (recording_ && rate != old_rate) {
    if (auto moved = recording_->change_rate(rate); !moved) end_recording(std::move(moved.error()));
  }

  codec_ = change.codec;
  codec_state_ = std::move(change.codec_state);
  set_g729_annex_b(codec_state_, change.annex_b);
  codec_frame_samples_ = codec_state_.frame_samples;
  frame_ticks_ = codec_frame_ticks(codec_, change.frame_ms);
  telephone_event_rate_ = codec_clock_rate(codec_);
  silence_suppression_ =
      change.silence_suppression && !(codec_ == media::CodecKind::G729 && change.annex_b);
  speech_detector_ = media::SpeechDetector(rate / 1000 * kSpeechHangoverMillis);
  far_end_speech_ = media::SpeechDetector(rate / 1000 * kSpeechHangoverMillis);
  far_end_quiet_ = false;
  frame_.assign(static_cast<size_t>(codec_frame_samples_), 0);
  silence_.assign(static_cast<size_t>(codec_frame_samples_), 0);
  app_converters_.reset();
  use_payload_numbers(change.agreed);
  set_direction(media_direction(change.agreed.direction));

  setup_detectors(rate, change.agreed.telephone_event.has_value());
  if (processor_) {
    std::unique_ptr<FrameProcessor> processor = std::move(processor_->processor);
    // The delay was checked to be at most half a second.
    attach_processor(std::move(processor), change.render_delay.as_micros() * rate / 1'000'000u);
    if (processor_->processor) processor_->processor->reset();
  }
  // A fresh Opus encoder starts from the loss the far end's reports showed.
  if (codec_state_.opus_encoder && rtp_.have_report()) {
    (void)codec_state_.opus_encoder->set_packet_loss_perc(loss_hint_);
  }
  set_agreed(std::move(change.agreed), std::move(change.candidates));

  restart_rtcp(rtcp_target_of(agreed_stream_->rtcp), change.feedback, now);
  setup_text_stream(change.text, now);
}

}  // namespace tavrin::engine
