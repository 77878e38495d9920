// A running session takes a newly agreed stream of the same codec in place:
// the keying is checked first so that a refused change leaves the session as
// it was, then the encoder, the far end's address, the keys, the stored
// terms, the detectors and the direction follow. Also the ICE-lite
// credentials of a newly agreed description and the DTLS role the session
// runs.
#include <algorithm>

#include "dtls/dtls_session.hpp"
#include "engine/session/call_media_session.hpp"
#include "media/g729/encoder.hpp"

namespace tavrin::engine {
namespace {

// How long a check held for credentials not yet in force stays worth answering.
constexpr util::Duration kHeldCheckLife = util::Duration::from_millis(39500);

bool receives_in(MediaDirection direction) {
  return direction == MediaDirection::SendRecv || direction == MediaDirection::RecvOnly;
}

}  // namespace

std::expected<void, EngineError> CallMediaSession::update_agreed_stream(AgreedStream stream,
                                                                        std::vector<CodecCandidate> candidates,
                                                                        bool annex_b, bool silence_suppression,
                                                                        util::Instant now) {
  // 1. The keying, before anything changes.
  static const StreamKeying kPlain = sdp::PlainKeyed{};
  auto keys = keying_update(agreed_stream_ ? agreed_stream_->keying : kPlain, stream.keying);
  if (!keys) return std::unexpected(keys.error());

  // 2. G.729 Annex B and the silence switches.
  if (codec_ == media::CodecKind::G729 && codec_state_.g729_encoder &&
      codec_state_.g729_encoder->annex_b() != annex_b) {
    set_g729_annex_b(codec_state_, annex_b);
    silence_suppression_ = silence_suppression && !annex_b;
  }

  // 3. A far end that moved.
  if (stream.remote != rtp_.remote()) {
    rtp_.set_remote_address(stream.remote);
    rtp_.reset_receive();
    stall_clock_from_ = now;
  }

  // 4. Changed SDES keys.
  install_sdes_keys(rtp_, std::move(*keys));

  // 5. The stream's terms. Named events follow the newly agreed numbers: the
  // far end's to send with, this end's to receive.
  const auto events_before = agreed_stream_ ? agreed_stream_->telephone_event : std::nullopt;
  if (stream.telephone_event != events_before) {
    telephone_event_receiver_.reset();
    telephone_event_payload_type_.reset();
    if (stream.telephone_event) {
      telephone_event_payload_type_ = stream.telephone_event->second;
      telephone_event_receiver_.emplace(stream.telephone_event->first);
    }
  }
  rtcp_target_ = rtcp_target_of(stream.rtcp);
  const bool named_events = stream.telephone_event.has_value();
  const MediaDirection direction = media_direction(stream.direction);
  set_agreed(std::move(stream), std::move(candidates));

  // 6. The detectors.
  setup_detectors(codec_decode_rate(codec_), named_events);

  // 7. The direction.
  const bool received = receives();
  direction_ = direction;
  if (!receives_in(direction)) {
    stalled_ = false;
  } else if (!received) {
    stall_clock_from_ = now;
  }
  return {};
}

void CallMediaSession::take_lite_credentials(const std::string& ufrag, const std::string& password,
                                             util::Instant now) {
  auto* lite = std::get_if<LiteSessionIce>(&ice_);
  if (lite == nullptr || !lite->responder || lite->responder->local_ufrag() == ufrag) return;
  nat::IceLite& responder = *lite->responder;
  responder.set_local_credentials(ufrag, password);
  const bool held_for_these = responder.pending() && responder.pending()->first == ufrag &&
                              responder.pending()->second == password;
  std::deque<nat::EarlyRequest> held = responder.take_early_requests();
  responder.set_pending(std::nullopt);
  if (!held_for_these) return;
  const util::SocketAddress local = media_socket_.value_or(util::SocketAddress{});
  for (const nat::EarlyRequest& request : held) {
    if (now.saturating_since(request.arrived) < kHeldCheckLife) serve_lite_request(responder, local, request.source,
                                                                                   request.bytes);
  }
}

void CallMediaSession::set_alternate_ice_credentials(std::optional<std::pair<std::string, std::string>> credentials) {
  if (auto* full = std::get_if<FullSessionIce>(&ice_); full && full->agent) {
    std::optional<nat::IceCredentialsText> announced;
    if (credentials) announced = nat::IceCredentialsText{credentials->first, credentials->second};
    full->agent->announce_credentials(std::move(announced));
    return;
  }
  auto* lite = std::get_if<LiteSessionIce>(&ice_);
  if (lite == nullptr || !lite->responder) return;
  lite->responder->set_pending(std::move(credentials));
}

std::expected<void, nat::IceError> CallMediaSession::take_full_ice(const nat::IceCredentialsText& local,
                                                                   const std::optional<nat::IceSdpAttributes>& far,
                                                                   util::Instant now) {
  auto* full = std::get_if<FullSessionIce>(&ice_);
  if (full == nullptr || !full->agent) return {};
  top_up_transaction_ids(*full);
  std::expected<void, nat::IceError> outcome;
  if (full->credentials &&
      (full->credentials->ufrag != local.ufrag || full->credentials->password != local.password)) {
    outcome = full->agent->restart(local);
  }
  if (outcome) {
    full->credentials = local;
    if (far) outcome = full->agent->set_remote_stream(full->stream, *far, now);
  }
  drain_ice_events();
  return outcome;
}

}  // namespace tavrin::engine
