// The session's timers: its earliest deadline, the timer step (the ICE
// agent, the text stream, DTLS, the stall watchdog), RTCP
// reports when due, the BYE and last telephone event at the end of media,
// the datagrams a retired ICE agent leaves behind, and the path report.
#include <algorithm>

#include "engine/ice_agent_upkeep.hpp"
#include "engine/session/call_media_session.hpp"
#include "media/g729/decoder.hpp"
#include "util/split_mix64.hpp"

namespace tavrin::engine {
namespace {

void keep_earliest(std::optional<util::Instant>& earliest, std::optional<util::Instant> candidate) {
  if (candidate && (!earliest || *candidate < *earliest)) earliest = candidate;
}

PathOutcome pair_outcome(uint16_t status) {
  namespace s = nat::path_status;
  switch (status) {
    case s::kChecking: return PathOutcome::Checking;
    case s::kSucceeded: return PathOutcome::Succeeded;
    case s::kSelected: return PathOutcome::Selected;
    case s::kSucceededLower: return PathOutcome::SucceededLower;
    case s::kSuperseded: return PathOutcome::Superseded;
    case s::kTimedOut: return PathOutcome::TimedOut;
    case s::kRefused: return PathOutcome::Refused;
    case s::kNotSymmetric: return PathOutcome::NotSymmetric;
    case s::kNoMappedAddress: return PathOutcome::NoMappedAddress;
    default: return status < s::kChecking ? PathOutcome::RelayRefused : PathOutcome::Failed;
  }
}

PathOutcome relay_outcome(nat::RelayStatus status) {
  switch (status) {
    case nat::RelayStatus::Allocating: return PathOutcome::Checking;
    case nat::RelayStatus::Held: return PathOutcome::RelayHeld;
    case nat::RelayStatus::Carrying: return PathOutcome::Selected;
    case nat::RelayStatus::Released: return PathOutcome::RelayReleased;
    case nat::RelayStatus::Refused: return PathOutcome::RelayRefused;
    case nat::RelayStatus::Lost: return PathOutcome::RelayLost;
  }
  return PathOutcome::Failed;
}

}  // namespace

// --- Deadlines ---

std::optional<util::SocketAddress> CallMediaSession::rtcp_destination() const {
  if (std::holds_alternative<RtcpToRtpAddress>(rtcp_target_)) return rtp_.peer_address();
  if (const auto* own = std::get_if<util::SocketAddress>(&rtcp_target_)) return *own;
  return std::nullopt;
}

bool CallMediaSession::rtcp_blocked() const {
  return rtp_.srtp_mode() == rtp::SrtpMode::AwaitingKeys || ice_without_path();
}

util::Instant CallMediaSession::stall_reference() const {
  util::Instant last_rtp = last_rtp_at_.value_or(started_at_);
  if (stall_clock_from_) last_rtp = std::max(last_rtp, *stall_clock_from_);
  const bool speech_decoder = codec_ == media::CodecKind::G729 && codec_state_.g729_decoder &&
                              codec_state_.g729_decoder->past_speech();
  if (speech_decoder && last_rtcp_at_) return std::max(last_rtp, *last_rtcp_at_);
  return last_rtp;
}

std::optional<util::Instant> CallMediaSession::poll_timeout() const {
  std::optional<util::Instant> earliest;
  if (rtcp_destination() && !rtcp_blocked()) keep_earliest(earliest, started_at_.saturating_add(rtp_.next_rtcp_time()));
  if (stall_after_ && receives() && !stalled_) keep_earliest(earliest, stall_reference().saturating_add(*stall_after_));
  if (const auto* full = std::get_if<FullSessionIce>(&ice_); full && full->agent) {
    keep_earliest(earliest, full->agent->poll_timeout());
  }
  if (text_) {
    for (const auto& deadline : {text_->sender.next_deadline(), text_->receiver.next_deadline()}) {
      if (deadline) keep_earliest(earliest, text_->epoch.saturating_add(*deadline));
    }
  }
  keep_earliest(earliest, dtls_deadline());
  return earliest;
}

std::optional<util::Instant> CallMediaSession::next_timer() const { return poll_timeout(); }

// --- The timer step ---

void CallMediaSession::handle_timeout(util::Instant now) {
  // 1. The ICE agent's checks, keep-alives and consent, and the paths and
  // failures they gave.
  if (auto* full = std::get_if<FullSessionIce>(&ice_); full && full->agent) {
    top_up_transaction_ids(*full);
    full->agent->handle_timeout(now);
  }
  if (!std::holds_alternative<NoSessionIce>(ice_)) drain_ice_events();
  // 2. Text whose gaps have waited long enough.
  if (text_) {
    text_->receiver.advance(now.saturating_since(text_->epoch));
    append_received_text(text_->receiver);
    flush_received_text();
  }
  // 3. DTLS retransmission, the handshake's deadline and its keys.
  dtls_timers(now);
  // 4. The stall watchdog.
  if (!stall_after_ || stalled_ || !receives()) return;
  if (now.saturating_since(stall_reference()) >= *stall_after_) {
    stalled_ = true;
    queue_event(media_events::Stalled{now.saturating_since(last_rtp_at_.value_or(started_at_))});
  }
}

void CallMediaSession::handle_timers(util::Instant now) { handle_timeout(now); }

// --- RTCP ---

std::optional<MediaTransmit> CallMediaSession::poll_rtcp(util::Instant now) {
  if (rtcp_blocked()) return std::nullopt;
  const std::optional<util::SocketAddress> destination = rtcp_destination();
  if (!destination) return std::nullopt;
  const util::Duration since_start = now.saturating_since(started_at_);
  if (!rtcp_due_x_) rtcp_due_x_ = util::split_mix64_unit(rtcp_rng_);
  if (!rtp_.rtcp_due(since_start, *rtcp_due_x_).due) return std::nullopt;
  rtcp_due_x_.reset();
  const uint64_t ntp = ntp_now(now);
  const double x = util::split_mix64_unit(rtcp_rng_);
  auto built = rtp_.build_rtcp(rtcp_buffer_, since_start, x, ntp, codec_emodel(codec_));
  if (!built || built->length == 0) return std::nullopt;
  return route_packet(PacketKind::Rtcp, built->length, *destination, now);
}

std::optional<MediaTransmit> CallMediaSession::farewell(util::Instant now) {
  if (telephone_event_receiver_) {
    const std::optional<rtp::TelephoneEventReport> last = telephone_event_receiver_->flush();
    // Only the sixteen keys are digits; any other event code ends unreported.
    if (last && last->key) {
      queue_event(media_events::DigitReceived{last->key, last->event, telephone_event_held(last->duration),
                                              DigitSource::Rtp});
    }
  }
  sender_.clear();
  const std::optional<util::SocketAddress> destination = rtcp_destination();
  if (!destination) return std::nullopt;
  const double x = util::split_mix64_unit(rtcp_rng_);
  auto length = rtp_.build_bye(rtcp_buffer_, now.saturating_since(started_at_), x, std::nullopt);
  if (!length) return std::nullopt;
  return route_packet(PacketKind::Rtcp, *length, *destination, now);
}

std::vector<nat::IceTransmit> CallMediaSession::ice_farewell_datagrams(bool skip, FullSessionIce& ice,
                                                                       util::Instant now) {
  if (skip || !ice.agent) return {};
  return retiring_agent_datagrams(*ice.agent, ice.generator, now);
}

// --- Path report ---

std::vector<PathRecord> CallMediaSession::path_report() const {
  std::vector<PathRecord> records;
  if (const auto* lite = std::get_if<LiteSessionIce>(&ice_)) {
    const auto path = lite->responder ? lite->responder->selected_path(1) : std::nullopt;
    if (path) {
      records.push_back(PathRecord{.local = path->local,
                                   .remote = path->remote,
                                   .outcome = PathOutcome::Selected,
                                   .remote_type = std::nullopt});
    }
    return records;
  }
  const auto* full = std::get_if<FullSessionIce>(&ice_);
  if (!full || !full->agent) return records;
  for (const nat::PathCandidateRecord& pair : full->agent->path_candidates(full->stream)) {
    records.push_back(PathRecord{.local = pair.local,
                                 .remote = pair.remote,
                                 .priority = pair.priority,
                                 .stream = pair.stream,
                                 .component = pair.component,
                                 .kind = PathKind::Pair,
                                 .outcome = pair_outcome(pair.status),
                                 .error_code = pair.error_code.value_or(0),
                                 .local_type = pair.local_type,
                                 .remote_type = pair.remote_type});
  }
  for (const nat::RelaySummary& relay : full->agent->relay_summaries()) {
    records.push_back(PathRecord{.local = relay.relayed.value_or(util::SocketAddress{}),
                                 .remote = relay.server,
                                 .kind = PathKind::Relay,
                                 .outcome = relay_outcome(relay.status),
                                 .error_code = relay.error_code.value_or(0),
                                 .local_type = nat::IceCandidateType::Relayed,
                                 .remote_type = std::nullopt});
  }
  return records;
}

}  // namespace tavrin::engine
