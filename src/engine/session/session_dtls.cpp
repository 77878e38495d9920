// The session's DTLS-SRTP keying: the association media start made, a second
// one a fresh ClientHello starts while the first is connected, their timers,
// and the keys they give installed into the stream's SRTP. The stream waits
// for keys until the first association is keyed, so nothing is sent plain
// and nothing received is played before then. Who may speak DTLS to the
// session: the source of the first handshake datagram, until ICE has chosen
// a path; from then on the far end of that path.
#include "engine/session/call_media_session.hpp"
#include "engine/session/dtls_slot.hpp"

namespace tavrin::engine {

void CallMediaSession::set_dtls(std::unique_ptr<DtlsSlot> slot) {
  dtls_ = std::move(slot);
  dtls_next_.reset();
}

bool CallMediaSession::start_dtls_next(util::Instant now) {
  if (!dtls_ || dtls_next_) return false;
  auto slot = start_dtls(dtls_->identity, dtls_->fingerprints, true, dtls_->profiles, association_rng(dtls_->rng), now);
  if (!slot) return false;
  dtls_next_ = std::move(*slot);
  return true;
}

std::optional<util::SocketAddress> CallMediaSession::ice_path_remote() const {
  if (std::holds_alternative<LiteSessionIce>(ice_)) {
    return lite_path_ ? std::optional(lite_path_->remote) : std::nullopt;
  }
  if (const auto* full = std::get_if<FullSessionIce>(&ice_); full && full->agent) {
    if (const std::optional<nat::IcePath> path = full->agent->send_path(full->stream, 1)) return path->remote;
  }
  return std::nullopt;
}

bool CallMediaSession::dtls_source_allowed(std::span<const uint8_t> bytes, const util::SocketAddress& source) {
  // A chosen path names the far end, whoever spoke DTLS first and whether or
  // not the session has seen the agent's report of the path yet.
  if (const std::optional<util::SocketAddress> remote = ice_path_remote()) dtls_peer_ = *remote;
  if (!dtls_peer_) {
    if (bytes.empty() || bytes[0] != 22) return false;
    dtls_peer_ = source;
    return true;
  }
  return *dtls_peer_ == source;
}

void CallMediaSession::install_srtp_keys() {
  if (!dtls_) return;
  if (!dtls_next_) {
    if (!dtls_->outcome_set() || dtls_->taken) return;
    dtls_->taken = true;
    auto& outcome = *dtls_->outcome;
    if (!outcome) {
      queue_event(media_events::Failed{outcome.error()});
      return;
    }
    // A stream keyed already keeps its keys; the new session is wiped as it goes.
    if (rtp_.set_srtp(dtls::make_srtp_session(*outcome))) queue_event(media_events::Secured{outcome->suite, true});
    return;
  }
  if (!dtls_next_->outcome_set() || dtls_next_->taken) return;
  dtls_next_->taken = true;
  auto& outcome = *dtls_next_->outcome;
  if (!outcome) {
    // A failed re-handshake leaves the running keys in force.
    dtls_next_.reset();
    return;
  }
  srtp::SrtpParams send;
  send.suite = outcome->suite;
  srtp::SrtpParams receive;
  receive.suite = outcome->suite;
  rtp_.set_send_keys(std::move(send), outcome->send.clone(), false);
  rtp_.set_receive_keys(std::move(receive), outcome->receive.clone(), false);
  const sdp::CryptoSuite suite = outcome->suite;
  dtls_ = std::move(dtls_next_);
  queue_event(media_events::Secured{suite, true});
}

void CallMediaSession::dtls_timers(util::Instant now) {
  if (!dtls_) return;
  dtls_timeout(*dtls_, now);
  if (dtls_next_) dtls_timeout(*dtls_next_, now);
  install_srtp_keys();
}

void CallMediaSession::close_dtls() {
  for (DtlsSlot* slot : {dtls_.get(), dtls_next_.get()}) {
    if (slot == nullptr) continue;
    slot->session.close();
    poll_dtls(*slot);
  }
}

std::optional<util::Instant> CallMediaSession::dtls_deadline() const {
  std::optional<util::Instant> earliest;
  for (const DtlsSlot* slot : {dtls_.get(), dtls_next_.get()}) {
    if (slot == nullptr) continue;
    const auto next = dtls_next_timer(*slot);
    if (next && (!earliest || *next < *earliest)) earliest = next;
  }
  return earliest;
}

std::optional<dtls::DtlsRole> CallMediaSession::dtls_role() const {
  if (!dtls_) return std::nullopt;
  return dtls_->session.role();
}

}  // namespace tavrin::engine
