// Starting a call's media: the only place a call's media session is made and
// the only place its codec changes. A call without a session gets a new one
// built from the agreed stream and the call's record (RTP identity, settings,
// keys); a running session moves to the newly agreed codec in place. Either
// way the outcome is one media event: Started, Changed or Failed.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/agreed_stream.hpp"
#include "engine/engine.hpp"
#include "engine/engine_errors.hpp"
#include "engine/keying_update.hpp"
#include "engine/media_session.hpp"
#include "engine/sdp/far_end.hpp"
#include "engine/session/call_media_session.hpp"
#include "engine/session/codec_state.hpp"
#include "engine/session/dtls_slot.hpp"
#include "nat/ice_sdp.hpp"
#include "engine/sdp/call_keys.hpp"

namespace tavrin::engine {

namespace {

// The echo reference history reaches back this far.
constexpr util::Duration kMostRenderDelay = util::Duration::from_millis(500);
// The RTCP share of a stream's bandwidth: 5 % of 64 kbit/s, in octets per second.
constexpr double kRtcpBandwidth = 400.0;
constexpr uint16_t kPlayoutSlots = 100;
constexpr uint16_t kPlayoutMinFrames = 1;
constexpr uint16_t kPlayoutInitialFrames = 2;
constexpr uint16_t kPlayoutMaxFrames = 25;

struct PreparedCodec {
  media::CodecKind codec;
  CodecState state;
};

// The codec the agreed rtpmap names, the render delay check and the codec
// instance at the call's frame length.
std::expected<PreparedCodec, EngineError> prepare_codec(const EngineCall& call, const MediaStart& start) {
  const std::optional<media::CodecKind> codec = codec_of_rtpmap(start.stream.codec);
  if (!codec) {
    return std::unexpected(
        engine_errors::unknown_payload(start.stream.remote_payload_type, start.stream.codec.encoding));
  }
  const util::Duration delay = call.media_settings.render_delay;
  if (delay > kMostRenderDelay) return std::unexpected(engine_errors::render_delay_too_long(delay, kMostRenderDelay));
  auto state = build_codec_state(*codec, call.catalogue.codecs.frame_ms);
  if (!state) return std::unexpected(state.error());
  return PreparedCodec{*codec, std::move(*state)};
}

// The RTP stream's terms under the agreed codec: the far end's payload
// number, the agreed clock, this end's numbers accepted, the playout buffer
// sized in frames.
rtp::StreamCodec stream_codec(const AgreedStream& stream, media::CodecKind codec, uint32_t frame_ms) {
  const uint32_t clock_rate = stream.codec.clock_rate;
  const std::optional<uint8_t> local_event =
      stream.telephone_event ? std::optional<uint8_t>(stream.telephone_event->first) : std::nullopt;
  return rtp::StreamCodec{
      .remote = stream.remote,
      .accepted_payload_types = call_sdp::receive_payload_types(codec, stream.local_payload_type, local_event),
      .clock_rate = clock_rate,
      .playout = rtp::PlayoutConfig{.frame_ticks = clock_rate / 1000 * frame_ms,
                                    .capacity = kPlayoutSlots,
                                    .min_delay = kPlayoutMinFrames,
                                    .initial_delay = kPlayoutInitialFrames,
                                    .max_delay = kPlayoutMaxFrames},
      .marker_on_talkspurt = true,
      .payload_type = stream.remote_payload_type,
  };
}

void fail(Engine& engine, uint32_t call, EngineError error) {
  engine.queue_media_event(call, media_events::Failed{std::move(error)});
}

// A running session moves to the agreed codec; a failure leaves it on the old one.
void change_codec_in_place(Engine& engine, uint32_t call_id, const EngineCall& call, CallMediaSession& session,
                           const MediaStart& start, util::Instant now) {
  auto prepared = prepare_codec(call, start);
  if (!prepared) return fail(engine, call_id, std::move(prepared.error()));
  EngineHold hold(session);
  // Only a thread inside this call's media, which never drives the engine, finds it unusable.
  if (!hold.usable()) return;
  const StreamKeying plain{};
  auto keys = keying_update(session.agreed_stream() ? session.agreed_stream()->keying : plain, start.stream.keying);
  if (!keys) {
    hold.release();
    return fail(engine, call_id, std::move(keys.error()));
  }
  const uint32_t frame_ms = call.catalogue.codecs.frame_ms;
  session.change_codec(
      CallMediaSession::CodecChange{
          .codec = prepared->codec,
          .codec_state = std::move(prepared->state),
          .frame_ms = frame_ms,
          .annex_b = start.annex_b,
          .silence_suppression = call.media_settings.silence_suppression,
          .render_delay = call.media_settings.render_delay,
          .stream = stream_codec(start.stream, prepared->codec, frame_ms),
          .agreed = start.stream.clone(),
          .candidates = start.candidates,
          .feedback = start.feedback,
          .text = start.text,
          .keys = std::move(*keys),
      },
      now);
  hold.release();
  engine.queue_media_event(call_id, media_events::Changed{prepared->codec, media_direction(start.stream.direction)});
}

// A plain or SDES-keyed RTP stream for the call.
std::expected<rtp::RtpStream, EngineError> new_rtp_stream(const EngineCall& call, const MediaStart& start,
                                                          media::CodecKind codec, double factor) {
  const AgreedStream& stream = start.stream;
  const rtp::StreamCodec terms = stream_codec(stream, codec, call.catalogue.codecs.frame_ms);
  const rtp::RtpStreamConfig config{
      .remote = terms.remote,
      .accepted_payload_types = terms.accepted_payload_types,
      .cname = call.media_settings.rtcp_cname.value_or("tavrin@" + stream.local.ip.to_string()),
      .rtcp_bandwidth = kRtcpBandwidth,
      .ssrc = call.identity.ssrc,
      .clock_rate = terms.clock_rate,
      .first_timestamp = call.identity.first_timestamp,
      .playout = terms.playout,
      .first_sequence = call.identity.first_sequence,
      .marker_on_talkspurt = terms.marker_on_talkspurt,
      .voip_metrics = stream.voip_metrics,
      .payload_type = terms.payload_type,
  };
  if (const auto* sdes = std::get_if<sdp::SdesKeyed>(&stream.keying)) {
    auto srtp = sdes_srtp_session(*sdes);
    if (!srtp) return std::unexpected(srtp.error());
    return rtp::RtpStream::with_srtp_session(config, factor, std::move(*srtp));
  }
  // A DTLS-SRTP stream sends and plays nothing until the handshake's keys.
  if (std::holds_alternative<sdp::DtlsKeyed>(stream.keying)) {
    return rtp::RtpStream::with_srtp_keys(config, factor, srtp::SrtpParams{});
  }
  return rtp::RtpStream(config, factor);
}

// The call's DTLS association for a DTLS-keyed stream: the role the two
// a=setup values give (this end's as stored with the call), the far end's
// readable fingerprints, the profiles of the call's suites, a generator
// seeded with one block of the media generator, and the call's identity.
// None when either end holds the connection.
std::expected<std::unique_ptr<DtlsSlot>, EngineError> start_call_dtls(Engine& engine, uint32_t call_id,
                                                                      const EngineCall& call,
                                                                      const sdp::DtlsKeyed& far, util::Instant now) {
  const std::optional<dtls::DtlsSetup> ours =
      call.local_setup ? dtls::dtls_parse_setup(*call.local_setup) : std::nullopt;
  if (!ours) return std::unexpected(engine_errors::dtls_role());
  std::optional<dtls::DtlsSetup> theirs;
  if (far.setup) {
    theirs = dtls::dtls_parse_setup(*far.setup);
    if (!theirs) return std::unexpected(engine_errors::dtls_role());
  }
  bool is_server = false;
  switch (dtls_role_for(*ours, theirs)) {
    case DtlsRoleChoice::Skip: return std::unique_ptr<DtlsSlot>{};
    case DtlsRoleChoice::Conflict: return std::unexpected(engine_errors::dtls_role());
    case DtlsRoleChoice::Client: is_server = false; break;
    case DtlsRoleChoice::Server: is_server = true; break;
  }
  std::vector<dtls::CertificateFingerprint> fingerprints;
  for (const std::string& value : far.fingerprints) {
    if (auto parsed = dtls::parse_fingerprint_attribute(value)) fingerprints.push_back(std::move(*parsed));
  }
  if (fingerprints.empty()) return std::unexpected(engine_errors::dtls_fingerprint());
  auto profiles = call_sdp::dtls_srtp_profiles(call.catalogue.suite_order);
  if (!profiles) return std::unexpected(std::move(profiles.error()));
  endpoint::SeededRng rng = association_rng(engine.media_rng());
  auto identity = engine.dtls_identity(call_id, now);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return start_dtls(std::move(*identity), std::move(fingerprints), is_server, std::move(*profiles), std::move(rng),
                    now);
}

// What was held for calls on the socket before a session existed leaves the
// engine as the call's media starts; a session that runs ICE answers the
// call's own requests among it, oldest first.
void hand_held_requests(Engine& engine, const EngineCall& call, CallMediaSession& session, util::Instant now) {
  if (!call.media_address) return;
  const std::vector<HeldStun> held = engine.take_held_stun(*call.media_address, now);
  if (held.empty() || !call.ice || std::holds_alternative<NoSessionIce>(session.ice())) return;
  EngineHold hold(session);
  if (hold.usable()) hand_held_stun(held, call.ice->ufrag, call.ice->password, session, now);
}

std::optional<nat::IceSdpAttributes> far_ice(const EngineCall& call) {
  if (!call.remote_description) return std::nullopt;
  return call_sdp::described_ice_attributes(*call.remote_description);
}

// The session's ICE runs with the call's parameters and the far end's: a
// full agent takes the far end's attributes and starts its checks. The bytes
// of a connection to the TURN server find it by that server; a relay over
// UDP needs no such name, as the agent sorts its server's datagrams itself.
void start_session_ice(Engine& engine, uint32_t call_id, const EngineCall& call, CallMediaSession& session,
                       util::Instant now) {
  auto* full = std::get_if<FullSessionIce>(&session.ice());
  if (full == nullptr || !full->agent || !call.ice) return;
  session.set_relay_server(full->relay_stream_server);
  auto taken = session.take_full_ice(nat::IceCredentialsText{call.ice->ufrag, call.ice->password}, far_ice(call), now);
  if (!taken) engine.queue_media_failure(call_id, engine_errors::ice(taken.error()));
}

void start_new_session(Engine& engine, uint32_t call_id, const EngineCall& call, const MediaStart& start,
                       util::Instant now) {
  std::unique_ptr<DtlsSlot> dtls;
  if (const auto* keyed = std::get_if<sdp::DtlsKeyed>(&start.stream.keying)) {
    auto started = start_call_dtls(engine, call_id, call, *keyed, now);
    if (!started) return fail(engine, call_id, std::move(started.error()));
    dtls = std::move(*started);
  }
  // A call that requires ICE does not start with a far end that runs none.
  if (call.catalogue.ice == IceMode::Required && (!call.ice || !far_ice(call))) {
    return fail(engine, call_id, engine_errors::ice_required());
  }
  auto prepared = prepare_codec(call, start);
  if (!prepared) return fail(engine, call_id, std::move(prepared.error()));

  uint64_t generator = call.identity.generator_state;
  const double factor = rtcp_start_factor(generator);
  auto stream = new_rtp_stream(call, start, prepared->codec, factor);
  if (!stream) return fail(engine, call_id, std::move(stream.error()));

  const CallMediaSettings& settings = call.media_settings;
  const CallMediaSetup setup{
      .codec = prepared->codec,
      .frame_ms = call.catalogue.codecs.frame_ms,
      .telephone_event_payload_type = std::nullopt,
      .direction = media_direction(start.stream.direction),
      .started_at = now,
      .silence_suppression = settings.silence_suppression,
      .held_audio_frames = settings.held_audio_frames,
      .g729_annex_b = start.annex_b,
      .stall_after = settings.stall_after,
      .rtcp_target = CallMediaSession::rtcp_target_of(start.stream.rtcp),
      .rtcp_rng = generator,
  };
  auto ice = engine.session_ice_for_start(call_id, now);
  if (!ice) return fail(engine, call_id, std::move(ice.error()));
  auto session = std::make_shared<CallMediaSession>(call_id, engine.wake_list(), setup, std::move(*stream),
                                                    std::move(prepared->state), std::move(*ice));
  if (dtls) session->set_dtls(std::move(dtls));
  session->use_payload_numbers(start.stream);
  session->set_agreed(start.stream.clone(), start.candidates);
  session->set_media_socket(call.media_address);
  session->set_wall_clock(engine.wall_clock());
  session->set_dtmf_detection(settings.dtmf_detection);
  session->setup_detectors(codec_decode_rate(prepared->codec), start.stream.telephone_event.has_value());
  session->detect_progress(settings.progress);
  // The settings were checked when the call took them.
  (void)session->set_consent_tone(settings.consent_tone);
  if (start.feedback) session->rtp().start_rtcp(*start.feedback, util::Duration{}, factor);
  session->setup_text_stream(start.text, now);

  start_session_ice(engine, call_id, call, *session, now);
  engine.attach_media(call_id, session);
  // Recording forks come with a recording to a server, which attaches them
  // itself when its server answers.
  engine.queue_media_event(call_id, media_events::Started{prepared->codec, media_direction(start.stream.direction)});
  hand_held_requests(engine, call, *session, now);
}

}  // namespace

void Engine::start_media(uint32_t call_id, const MediaStart& start, util::Instant now) {
  const EngineCall* record = call(call_id);
  if (!record) return;
  if (auto running = std::dynamic_pointer_cast<CallMediaSession>(media_weak(call_id).lock())) {
    return change_codec_in_place(*this, call_id, *record, *running, start, now);
  }
  start_new_session(*this, call_id, *record, start, now);
}

}  // namespace tavrin::engine
