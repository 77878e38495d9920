// Applying the pair of descriptions a call holds: the payload numbers the
// call has bound, the audio stream the two settled checked against the
// call's SRTP policy, the codec, Annex B, RTCP feedback, real-time text and
// codec candidates read out of the pair, and then a new session, an update of
// the running one in place, or a restart with another codec. Failures are
// Failed media events; a failure of the call's SRTP terms also marks the call
// to be ended. Nothing here sends signalling.
#include <algorithm>
#include <memory>
#include <variant>

#include "core/sdp/parser.hpp"
#include "core/sip/raw_message.hpp"
#include "dtls/dtls_config.hpp"
#include "engine/agreed_stream.hpp"
#include "engine/engine.hpp"
#include "engine/engine_errors.hpp"
#include "engine/sdp/far_end.hpp"
#include "engine/session/call_media_session.hpp"
#include "rtp/rtcp_feedback_sdp.hpp"

namespace tavrin::engine {
namespace {

// The feedback terms when both sections are on a feedback profile: the
// longer trr-int either side names, NACK when both name it, reduced size
// when both carry a=rtcp-rsize.
std::optional<rtp::Negotiated> feedback_terms(const sdp::MediaDescription& ours, uint8_t our_payload_type,
                                              const sdp::MediaDescription& theirs, uint8_t their_payload_type) {
  if (!call_sdp::is_feedback_profile(ours.proto) || !call_sdp::is_feedback_profile(theirs.proto)) {
    return std::nullopt;
  }
  const rtp::FeedbackAgreement mine = rtp::negotiate_rtcp_feedback(ours, our_payload_type);
  const rtp::FeedbackAgreement far = rtp::negotiate_rtcp_feedback(theirs, their_payload_type);
  rtp::Negotiated terms;
  terms.trr_interval = std::max(mine.trr_interval.value_or(util::Duration{}), far.trr_interval.value_or(util::Duration{}));
  terms.generic_nack = mine.generic_nack && far.generic_nack;
  terms.reduced_size = rtp::has_rtcp_rsize(ours) && rtp::has_rtcp_rsize(theirs);
  return terms;
}

// The text terms of this end's first text section with a port and the far
// end's section at the same place: both with a port and a t140 format, the
// far end's address readable; red when both sections' red covers their t140.
std::optional<TextTerms> text_terms(const sdp::SessionDescription& ours, const sdp::SessionDescription& theirs) {
  const auto is_text = [](const sdp::MediaDescription& m) { return m.media == "text" && m.port != 0; };
  const auto mine = std::find_if(ours.media.begin(), ours.media.end(), is_text);
  if (mine == ours.media.end()) return std::nullopt;
  const auto k = static_cast<size_t>(mine - ours.media.begin());
  if (k >= theirs.media.size() || !is_text(theirs.media[k])) return std::nullopt;
  const sdp::MediaDescription& far = theirs.media[k];
  const auto address = sdp::media_address(theirs, far);
  const auto our_t140 = call_sdp::payload_type_of_encoding(*mine, "t140");
  const auto their_t140 = call_sdp::payload_type_of_encoding(far, "t140");
  if (!address || !our_t140 || !their_t140) return std::nullopt;

  TextTerms terms;
  terms.remote_address = *address;
  terms.send_t140_pt = *their_t140;
  terms.recv_t140_pt = *our_t140;
  const call_sdp::RedTerms our_red = call_sdp::red_terms(*mine, *our_t140);
  const call_sdp::RedTerms their_red = call_sdp::red_terms(far, *their_t140);
  if (our_red.usable && their_red.usable) {
    terms.send_red_pt = their_red.red_payload_type;
    terms.recv_red_pt = our_red.red_payload_type;
  }
  if (auto fmtp = far.fmtp(*their_t140)) terms.cps = rtp::t140_cps(*fmtp);
  terms.direction = media_direction(restrict_direction(far.direction(theirs), mine->direction(ours)));
  return terms;
}

// This end's a=setup value: its stream's section, else its session level.
std::optional<std::string_view> local_setup_value(const sdp::SessionDescription& ours, size_t stream) {
  const sdp::SdpAttribute* setup = stream < ours.media.size() ? ours.media[stream].attribute("setup") : nullptr;
  if (setup == nullptr) setup = ours.attribute("setup");
  if (setup == nullptr || !setup->value) return std::nullopt;
  return std::string_view(*setup->value);
}

// A refusal of the two a=setup values against the role the running DTLS
// association took; none when they agree or either end holds the connection.
std::optional<EngineError> dtls_role_refusal(std::string_view ours, const std::optional<std::string>& far,
                                             dtls::DtlsRole running) {
  const auto mine = dtls::dtls_parse_setup(ours);
  std::optional<dtls::DtlsSetup> theirs;
  if (far) {
    theirs = dtls::dtls_parse_setup(*far);
    if (!theirs) return engine_errors::dtls_role();
  }
  if (!mine) return engine_errors::dtls_role();
  switch (dtls_role_for(*mine, theirs)) {
    case DtlsRoleChoice::Skip: return std::nullopt;
    case DtlsRoleChoice::Conflict: return engine_errors::dtls_role();
    case DtlsRoleChoice::Client:
      if (running == dtls::DtlsRole::Client) return std::nullopt;
      break;
    case DtlsRoleChoice::Server:
      if (running == dtls::DtlsRole::Server) return std::nullopt;
      break;
  }
  return engine_errors::dtls_role_changed();
}

struct AgreedPair {
  MediaStart start;
  size_t stream = 0;
};

// Steps 3 to 8 of applying: what the pair settled for the call's audio and
// everything a media start takes, or the failure.
std::expected<AgreedPair, AgreedFailure> read_agreed_pair(const EngineCall& call) {
  const sdp::SessionDescription& ours = *call.local_description;
  const sdp::SessionDescription& theirs = *call.remote_description;
  const SrtpPolicy policy = call.catalogue.srtp;

  // The audio stream; a pair with sections but none for audio on both sides
  // carries no audio. A pair without sections reads stream 0 (no such stream).
  const std::optional<size_t> audio = sdp::first_audio_stream(ours, theirs);
  if (!audio && !ours.media.empty() && !theirs.media.empty()) {
    return std::unexpected(AgreedFailure{engine_errors::stream_refused()});
  }
  const size_t index = audio.value_or(0);
  auto read = sdp::read_answered_media(ours, theirs, index);
  if (!read) return std::unexpected(description_failure(policy, read.error()));
  if (!*read) return std::unexpected(AgreedFailure{engine_errors::stream_refused()});
  AgreedStream& stream = **read;
  // Without ICE, RTP goes from this end's address to the far end's: an
  // address of the other family could never be reached.
  if (!call.ice && stream.local.ip.family() != stream.remote.ip.family()) {
    return std::unexpected(AgreedFailure{engine_errors::description(sdp::SdpError::no_connection_address(
        static_cast<uint32_t>(index)))});
  }
  const sdp::MediaDescription& our_section = ours.media[index];
  const sdp::MediaDescription& their_section = theirs.media[index];
  if (auto failure = keying_failure(policy, stream, our_section, &their_section)) {
    return std::unexpected(std::move(*failure));
  }

  const auto codec = call_sdp::codec_encoding_name(stream.codec);
  if (!codec) {
    return std::unexpected(
        AgreedFailure{engine_errors::unknown_payload(stream.remote_payload_type, stream.codec.encoding)});
  }

  AgreedPair out;
  MediaStart& start = out.start;
  out.stream = index;
  start.codec = *codec;
  start.annex_b = call.catalogue.g729_annex_b && *codec == media::CodecKind::G729 &&
                  call_sdp::g729_annexb_enabled(our_section.fmtp(stream.local_payload_type)) &&
                  call_sdp::g729_annexb_enabled(their_section.fmtp(stream.remote_payload_type));
  start.feedback = feedback_terms(our_section, stream.local_payload_type, their_section, stream.remote_payload_type);
  start.text = text_terms(ours, theirs);
  start.candidates = codec_candidates(call.catalogue.codecs.order, their_section, *codec);
  start.stream = std::move(stream);
  return out;
}

}  // namespace

void Engine::queue_media_failure(uint32_t call_id, EngineError error) {
  queue_media_event(call_id, media_events::Failed{std::move(error)});
}

void Engine::adopt_remote_description(uint32_t call_id, const sip::RawMessage* message, util::Instant now) {
  EngineCall* record = call(call_id);
  if (record == nullptr) return;
  if (message != nullptr && !message->body().empty()) {
    if (auto parsed = sdp::sdp_parse_default(message->body())) record->remote_description = std::move(*parsed);
  }
  apply_agreed_description(call_id, now);
}

void Engine::apply_agreed_description(uint32_t call_id, util::Instant now) {
  EngineCall* record = call(call_id);
  if (record == nullptr || !record->local_description || !record->remote_description) return;
  call_sdp::note_payload_types(record->payload_types, record->local_description->media);
  call_sdp::note_payload_types(record->payload_types, record->remote_description->media);

  auto pair = read_agreed_pair(*record);
  if (!pair) {
    if (pair.error().keying_refused) record->keying_failed = true;
    queue_media_failure(call_id, std::move(pair.error().error));
    return;
  }
  MediaStart& start = pair->start;

  const auto found = media_.find(call_id);
  if (found == media_.end()) {
    start_media(call_id, start, now);
    return;
  }
  const auto session = std::dynamic_pointer_cast<CallMediaSession>(found->second);
  if (!session) return;
  EngineHold hold(*session);
  if (!hold.usable()) return;

  // ICE: a lite responder takes the call's credentials in force.
  if (record->ice && !std::holds_alternative<NoSessionIce>(session->ice())) {
    session->take_lite_credentials(record->ice->ufrag, record->ice->password, now);
    session->drain_ice_events();
    // A full agent restarts when this end's credentials changed and takes
    // the far end's attributes; a far end that changed its credentials
    // without a restart keeps its old ones in the agent.
    std::optional<nat::IceSdpAttributes> far;
    if (record->remote_description) far = call_sdp::described_ice_attributes(*record->remote_description);
    auto taken = session->take_full_ice(nat::IceCredentialsText{record->ice->ufrag, record->ice->password}, far, now);
    if (!taken && taken.error() != nat::IceError::RestartRequired) {
      queue_media_failure(call_id, engine_errors::ice(taken.error()));
    }
  }

  // DTLS roles: a running association keeps its role.
  if (const auto* dtls = std::get_if<sdp::DtlsKeyed>(&start.stream.keying)) {
    const auto ours = local_setup_value(*record->local_description, pair->stream);
    const auto running = session->dtls_role();
    if (ours && running) {
      if (auto refusal = dtls_role_refusal(*ours, dtls->setup, *running)) {
        hold.release();
        queue_media_failure(call_id, std::move(*refusal));
        return;
      }
    }
  }

  // Another codec, or the same codec under other payload numbers, runs the
  // stream's codec change: an update in place would keep sending under the
  // old number.
  const AgreedStream* running = session->agreed_stream() ? &*session->agreed_stream() : nullptr;
  const bool renumbered = running != nullptr && (running->local_payload_type != start.stream.local_payload_type ||
                                                 running->remote_payload_type != start.stream.remote_payload_type);
  if (start.codec != session->codec() || renumbered) {
    hold.release();
    start_media(call_id, start, now);
    return;
  }

  const bool unchanged = session->agreed_stream() && agreed_streams_equal(*session->agreed_stream(), start.stream);
  const media_events::Changed changed{start.codec, media_direction(start.stream.direction)};
  auto updated = session->update_agreed_stream(std::move(start.stream), std::move(start.candidates), start.annex_b,
                                               record->media_settings.silence_suppression, now);
  if (updated) {
    if (start.feedback) session->restart_rtcp(CallMediaSession::rtcp_target_of(session->agreed_stream()->rtcp), start.feedback, now);
    session->setup_text_stream(start.text, now);
  }
  hold.release();
  if (!updated) {
    queue_media_failure(call_id, std::move(updated.error()));
  } else if (!unchanged) {
    queue_media_event(call_id, changed);
  }
}

}  // namespace tavrin::engine
