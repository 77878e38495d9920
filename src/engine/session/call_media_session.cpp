// The call media session's record, its application rate, processor slot,
// packet routing along the ICE path and its other outgoing datagrams.
#include "engine/session/call_media_session.hpp"

#include <algorithm>
#include <limits>

#include "dtls/dtls_session.hpp"
#include "engine/session/dtls_slot.hpp"
#include "engine/engine_errors.hpp"
#include "engine/ice_agent_upkeep.hpp"
#include "util/split_mix64.hpp"

namespace tavrin::engine {
namespace {

// Also the floor for the encoder's buffer: the constructor takes the larger of this and the
// configured packet size, so a setup of 1400 gets 1500 bytes and one of 2000 gets 2000.
constexpr size_t kEncodeBufferSize = 1500;
// Shared by every packet kind sent along an ICE path. route_packet returns nothing for a packet
// that does not fit.
constexpr size_t kWrapBufferSize = 1600;
constexpr size_t kRtcpBufferSize = 1500;
constexpr size_t kReceiveBufferSize = 1500;

}  // namespace

// Members initialise in the order the header declares them, not the order listed here.
// codec_frame_samples_ must stay declared after codec_state_, and codec_payload_type_ after rtp_,
// because they read the moved-in members. The speech hangover is counted in samples: at 8000 Hz,
// 8000 / 1000 * 200 = 1600.
CallMediaSession::CallMediaSession(uint32_t call, std::shared_ptr<MediaWakeList> wake_list,
                                   const CallMediaSetup& setup, rtp::RtpStream rtp, CodecState codec_state,
                                   SessionIce ice)
    : MediaSession(call, std::move(wake_list)),
      rtp_(std::move(rtp)),
      ice_(std::move(ice)),
      started_at_(setup.started_at),
      codec_(setup.codec),
      codec_state_(std::move(codec_state)),
      codec_frame_samples_(codec_state_.frame_samples),
      frame_ticks_(codec_frame_ticks(setup.codec, setup.frame_ms)),
      direction_(setup.direction),
      telephone_event_payload_type_(setup.telephone_event_payload_type),
      tone_rate_(codec_decode_rate(setup.codec)),
      speech_detector_(codec_decode_rate(setup.codec) / 1000 * kSpeechHangoverMillis),
      silence_suppression_(setup.silence_suppression && !(setup.codec == media::CodecKind::G729 && setup.g729_annex_b)),
      held_audio_frames_(setup.held_audio_frames),
      frame_(static_cast<size_t>(codec_frame_samples_)),
      silence_(static_cast<size_t>(codec_frame_samples_)),
      packet_buffer_(setup.packet_buffer_size),
      rtcp_buffer_(kRtcpBufferSize),
      // A payload never needs more room than the packet it goes out in.
      encode_buffer_(std::max(kEncodeBufferSize, setup.packet_buffer_size)),
      wrap_buffer_(kWrapBufferSize),
      telephone_event_rate_(codec_clock_rate(setup.codec)),
      receive_buffer_(kReceiveBufferSize),
      stall_after_(setup.stall_after),
      rtcp_target_(setup.rtcp_target),
      rtcp_rng_(setup.rtcp_rng),
      codec_payload_type_(rtp_.payload_type()),
      other_law_payload_taken_(setup.other_law_payload_taken),
      far_end_speech_(codec_decode_rate(setup.codec) / 1000 * kSpeechHangoverMillis) {
  // The codec state was built from the codec and frame length alone, so the Annex B choice still
  // has to be applied to it.
  set_g729_annex_b(codec_state_, setup.g729_annex_b);
  // At the start one payload number serves both sending and receiving events; update_agreed_stream
  // can later set the two apart.
  if (telephone_event_payload_type_) telephone_event_receiver_.emplace(*telephone_event_payload_type_);
  inband_.clock.audio_rate = tone_rate_;
  // Analysis runs at 8000 or 16000 Hz only: 8000 Hz audio is analysed as it is, any other rate at
  // 16000, so 48000 Hz audio has an analysis rate of 16000.
  inband_.clock.analysis_rate = tone_rate_ == 8000 ? 8000 : 16000;
}

// Defined here, where DtlsSlot is a complete type; the header only forward-declares it, and
// destroying the unique_ptr members needs the full definition.
CallMediaSession::~CallMediaSession() = default;

std::expected<std::shared_ptr<CallMediaSession>, EngineError> make_call_media_session(
    uint32_t call, std::shared_ptr<MediaWakeList> wake_list, const CallMediaSetup& setup, rtp::RtpStream rtp,
    SessionIce ice) {
  // The codec is built first, so a failure is returned before any session exists. The stream and
  // ICE arm were passed by value and are gone in that case too.
  auto codec_state = build_codec_state(setup.codec, setup.frame_ms);
  if (!codec_state) return std::unexpected(codec_state.error());
  return std::make_shared<CallMediaSession>(call, std::move(wake_list), setup, std::move(rtp),
                                            std::move(*codec_state), std::move(ice));
}

// --- Application rate ---

std::expected<void, EngineError> CallMediaSession::set_app_rate(bool enable, uint32_t rate) {
  // Switching off ignores `rate`, so any value is accepted with it.
  if (!enable) {
    app_rate_.reset();
    app_converters_.reset();
    return {};
  }
  // A refused rate returns before anything changes: the previous rate and its converters stay in
  // use.
  if (rate != 8000 && rate != 16000 && rate != 24000 && rate != 48000) {
    return std::unexpected(engine_errors::application_rate(rate));
  }
  // Setting the same rate again keeps the converters already built.
  if (app_rate_ == rate) return {};
  // The converters are only dropped here; app_rate_converters builds new ones when next asked.
  app_converters_.reset();
  app_rate_ = rate;
  return {};
}

uint32_t CallMediaSession::app_sample_rate() const { return app_rate_.value_or(codec_decode_rate(codec_)); }

// Scales the codec's frame to the application rate: 160 samples at 8000 Hz become 160 * 48000 /
// 8000 = 960 at 48000 Hz. Multiplying before dividing rounds once, and a product that would
// overflow saturates.
uint64_t CallMediaSession::frame_samples() const {
  const uint64_t rate = app_sample_rate();
  const uint64_t product = codec_frame_samples_ > std::numeric_limits<uint64_t>::max() / std::max<uint64_t>(rate, 1)
                               ? std::numeric_limits<uint64_t>::max()
                               : codec_frame_samples_ * rate;
  return product / codec_decode_rate(codec_);
}

// Null means no conversion is available: no application rate is set, it equals the codec's, or a
// converter could not be created. The pointer refers into app_converters_ and is invalid once that
// is reset or rebuilt.
AppRateConverters* CallMediaSession::app_rate_converters() {
  if (!app_rate_) return nullptr;
  const uint32_t codec_rate = codec_decode_rate(codec_);
  if (*app_rate_ == codec_rate) {
    app_converters_.reset();
    return nullptr;
  }
  // The application rate needs no comparison here, because set_app_rate drops the converters
  // whenever it changes.
  if (app_converters_ && app_converters_->codec_rate == codec_rate &&
      app_converters_->frame_samples == codec_frame_samples_) {
    return &*app_converters_;
  }
  app_converters_.reset();
  const uint64_t app_frame = frame_samples();
  auto to_app = media::RateConverter::create(codec_rate, *app_rate_, static_cast<size_t>(codec_frame_samples_));
  auto from_app = media::RateConverter::create(*app_rate_, codec_rate, static_cast<size_t>(app_frame));
  // Nothing is stored on failure, so the next call tries again.
  if (!to_app || !from_app) return nullptr;
  app_converters_.emplace(AppRateConverters{.to_app = std::move(*to_app),
                                            .from_app = std::move(*from_app),
                                            .scratch = std::vector<int16_t>(static_cast<size_t>(codec_frame_samples_)),
                                            .frame_samples = codec_frame_samples_,
                                            .app_frame_samples = app_frame,
                                            .codec_rate = codec_rate});
  return &*app_converters_;
}

// --- Processor ---

void CallMediaSession::attach_processor(std::unique_ptr<FrameProcessor> processor, uint64_t render_delay_samples) {
  processor_ = processor_slot(std::move(processor), codec_decode_rate(codec_),
                              static_cast<size_t>(codec_frame_samples_), render_delay_samples);
}

bool CallMediaSession::reset_processor() {
  if (!processor_) return false;
  // The slot decides the result; its processor pointer is tested separately, and the history is
  // cleared either way.
  if (processor_->processor) processor_->processor->reset();
  processor_->history.clear();
  return true;
}

void CallMediaSession::record_played(std::span<const int16_t> samples) {
  if (processor_) processor_->history.write(samples);
}

// --- Routing ---

bool CallMediaSession::ice_without_path() const {
  // ICE-lite needs the media socket as well as a selected path; a full agent needs only a send
  // path. Without ICE nothing holds packets back.
  if (const auto* lite = std::get_if<LiteSessionIce>(&ice_)) {
    return !media_socket_ || !lite->responder || !lite->responder->selected_path(1);
  }
  if (const auto* full = std::get_if<FullSessionIce>(&ice_)) {
    return !full->agent || !full->agent->send_path(full->stream, 1);
  }
  return false;
}

// Dereferences the agent unchecked, so callers must first make sure there is one.
void CallMediaSession::top_up_transaction_ids(FullSessionIce& full) {
  engine::top_up_transaction_ids(*full.agent, full.generator);
}

std::span<const uint8_t> CallMediaSession::packet_kind_buffer(PacketKind kind) const {
  switch (kind) {
    case PacketKind::Rtp: return packet_buffer_;
    case PacketKind::Rtcp: return rtcp_buffer_;
    case PacketKind::Dtls: return dtls_out_;
  }
  return {};
}

std::optional<MediaTransmit> CallMediaSession::route_packet(PacketKind kind, size_t length,
                                                            const util::SocketAddress& destination,
                                                            util::Instant now) {
  const std::span<const uint8_t> buffer = packet_kind_buffer(kind);
  // A length beyond the buffer gives an empty payload instead of a span past its end.
  const std::span<const uint8_t> payload = length <= buffer.size() ? buffer.first(length) : std::span<const uint8_t>();
  // No copy is made without ICE: the payload points into the kind's own buffer and must be sent
  // before that buffer is filled again.
  if (std::holds_alternative<NoSessionIce>(ice_)) return MediaTransmit{destination, payload, false};
  // With ICE the chosen path replaces `destination`.
  if (auto* lite = std::get_if<LiteSessionIce>(&ice_)) {
    const auto path = lite->responder ? lite->responder->selected_path(1) : std::nullopt;
    if (!path || payload.size() > wrap_buffer_.size()) return std::nullopt;
    std::copy(payload.begin(), payload.end(), wrap_buffer_.begin());
    return MediaTransmit{path->remote, std::span(wrap_buffer_).first(payload.size()), false};
  }
  auto& full = std::get<FullSessionIce>(ice_);
  if (!full.agent) return std::nullopt;
  top_up_transaction_ids(full);
  const auto wrapped = full.agent->wrap_for_path(full.stream, 1, payload, wrap_buffer_, now);
  if (!wrapped || wrapped->length > wrap_buffer_.size()) return std::nullopt;
  return MediaTransmit{wrapped->destination, std::span(wrap_buffer_).first(wrapped->length), wrapped->over_stream};
}

// Hands out at most one datagram per call, so the caller repeats until it gets none. ICE goes
// first because DTLS cannot leave until a path exists.
std::optional<MediaTransmit> CallMediaSession::poll_transmit(util::Instant now) {
  if (auto* lite = std::get_if<LiteSessionIce>(&ice_); lite && lite->responder) {
    if (auto answer = lite->responder->pop_response()) {
      // The bytes move into a member because the returned payload only points at them; the next
      // ICE datagram overwrites them.
      ice_out_ = std::move(answer->bytes);
      return MediaTransmit{answer->destination, ice_out_, false};
    }
  }
  if (auto* full = std::get_if<FullSessionIce>(&ice_); full && full->agent) {
    top_up_transaction_ids(*full);
    if (auto datagram = full->agent->poll_transmit(now)) {
      ice_out_ = std::move(datagram->bytes);
      return MediaTransmit{datagram->destination, ice_out_, datagram->over_stream};
    }
  }
  // Checked before a flight is popped, since route_packet would refuse it without a path and the
  // flight would be lost.
  if (ice_without_path()) return std::nullopt;
  // The running association's datagrams (its alerts, its answers to
  // retransmissions), then a second one's flights.
  DtlsSlot* slot = dtls_ && !dtls_->transmits.empty() ? dtls_.get() : dtls_next_.get();
  if (slot == nullptr || slot->transmits.empty()) return std::nullopt;
  // route_packet reads DTLS bytes from dtls_out_, so the flight has to be there before the call.
  dtls_out_ = std::move(slot->transmits.front());
  slot->transmits.pop_front();
  // Until the RTP stream has latched, the handshake's peer is preferred when known. This address
  // matters only without ICE.
  const util::SocketAddress destination =
      !rtp_.latched() && dtls_peer_ ? *dtls_peer_ : rtp_.peer_address();
  return route_packet(PacketKind::Dtls, dtls_out_.size(), destination, now);
}

void CallMediaSession::send_to_forks(ForkSide side, const ForkPacket& packet) {
  if (forks_) forks_->send(side, packet);
}

// --- Recording taps ---

void CallMediaSession::set_recording(std::unique_ptr<CaptureRecording> recording) {
  // Any previous recording is destroyed by this assignment. Null stops recording, and both tones
  // with it.
  recording_ = std::move(recording);
  if (recording_) {
    start_consent_tone();
  } else {
    consent_tone_.reset();
    local_tone_.reset();
  }
}

std::unique_ptr<CaptureRecording> CallMediaSession::take_recording() {
  // The move leaves recording_ null, so the session stops recording at once. Unlike end_recording,
  // no event is queued.
  std::unique_ptr<CaptureRecording> taken = std::move(recording_);
  consent_tone_.reset();
  local_tone_.reset();
  return taken;
}

// Advances the state that RTCP timing also draws from, so an extra draw changes the later ones.
uint64_t CallMediaSession::next_draw() { return util::split_mix64_next(rtcp_rng_); }

void CallMediaSession::end_recording(EngineError reason) {
  // A second call finds no recording and queues no second event.
  if (!recording_) return;
  // Read before the reset below destroys the recording that knows it.
  const util::Duration written = recording_->written();
  recording_.reset();
  consent_tone_.reset();
  local_tone_.reset();
  queue_event(media_events::RecordingStopped{std::move(reason), written});
}

// --- MediaSession ---

std::optional<util::SocketAddress> CallMediaSession::remote_address() const { return rtp_.peer_address(); }

}  // namespace tavrin::engine
