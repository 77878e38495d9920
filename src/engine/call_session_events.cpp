// Following each call's offer/answer: the engine's record of a call made
// when an INVITE arrives and copied for a forked early dialog, the far end's
// answers taken in (and applied), the call ended at confirmation when its
// answer's keys could not be used, the branch of a forked INVITE that
// answered re-keyed, the answer noted for progress analysis, the changes the
// agent completed or gave up, and the call's media torn down when the call
// ends. The far end's re-offers are answered in engine_reoffer.cpp.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/sdp/parser.hpp"
#include "core/sip/raw_message.hpp"
#include "engine/engine.hpp"
#include "engine/engine_log.hpp"
#include "engine/local_recording_session.hpp"
#include "engine/media_session.hpp"
#include "engine/sdp/far_end.hpp"
#include "engine/sdp/session_change.hpp"
#include "engine/session/call_media_session.hpp"
#include "nat/ice_sdp.hpp"
#include "ua/agent.hpp"
#include "ua/quality_report.hpp"
#include "ua/reason.hpp"

namespace tavrin::engine {

namespace ae = ua::agent_events;

namespace {

std::optional<sdp::SessionDescription> parse_description(std::string_view text) {
  auto parsed = sdp::sdp_parse_default(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The first section named "audio" whose port is not 0.
const sdp::MediaDescription* first_active_audio(const sdp::SessionDescription& description) {
  const auto found = std::find_if(description.media.begin(), description.media.end(),
                                  [](const sdp::MediaDescription& m) { return m.media == "audio" && m.port != 0; });
  return found == description.media.end() ? nullptr : &*found;
}

// The Unix second of an instant by the wall clock (negative offsets kept).
int64_t unix_seconds(const WallClock& clock, util::Instant at) {
  const auto base = static_cast<int64_t>(clock.ntp >> 32) - static_cast<int64_t>(kNtpUnixOffsetSeconds);
  if (at >= clock.at) return base + static_cast<int64_t>(at.saturating_since(clock.at).secs());
  return base - static_cast<int64_t>(clock.at.saturating_since(at).secs());
}

// A VoIP metrics block as a quality report writes it: 127 is "unavailable"
// for the levels, the echo return loss, the R factors and the MOS values.
ua::VoipMetrics report_metrics(const rtp::VoipMetricsBlock& block) {
  const auto level = [](int8_t value) {
    return value == static_cast<int8_t>(rtp::kMetricUnavailable) ? std::nullopt : std::optional<int8_t>(value);
  };
  const auto known = [](uint8_t value) {
    return value == rtp::kMetricUnavailable ? std::nullopt : std::optional<uint8_t>(value);
  };
  ua::VoipMetrics out;
  out.signal_level = level(block.signal_level_dbm0);
  out.noise_level = level(block.noise_level_dbm0);
  out.residual_echo_return_loss = known(block.rerl_db);
  out.r_factor = known(block.r_factor);
  out.external_r_factor = known(block.ext_r_factor);
  out.mos_listening = known(block.mos_lq);
  out.mos_conversational = known(block.mos_cq);
  out.jitter_buffer_adaptive = block.rx_config.jba;
  out.jitter_buffer_rate = block.rx_config.jb_rate;
  out.jitter_buffer_nominal_ms = block.jb_nominal_ms;
  out.jitter_buffer_maximum_ms = block.jb_maximum_ms;
  out.jitter_buffer_absolute_maximum_ms = block.jb_abs_max_ms;
  out.burst_duration_ms = block.burst_duration_ms;
  out.gap_duration_ms = block.gap_duration_ms;
  out.round_trip_delay_ms = block.round_trip_delay_ms;
  out.end_system_delay_ms = block.end_system_delay_ms;
  out.loss_rate = block.loss_rate;
  out.discard_rate = block.discard_rate;
  out.burst_density = block.burst_density;
  out.gap_density = block.gap_density;
  out.gmin = block.gmin;
  return out;
}

// The end-of-call report of a session: its times by the wall clock, the
// codec it received, both addresses and sources, and the metrics.
ua::QualityReport quality_report(const CallMediaSession& session, const rtp::VoipMetricsBlock& metrics,
                                 const WallClock& clock, util::Instant now) {
  ua::QualityReport report;
  report.start_unix_seconds = unix_seconds(clock, session.started_at());
  report.stop_unix_seconds = unix_seconds(clock, now);
  if (const auto& agreed = session.agreed_stream()) {
    report.payload_type = agreed->local_payload_type;
    report.payload_name = agreed->codec.encoding;
    report.sample_rate = agreed->codec.clock_rate;
    report.local_address = agreed->local;
    report.remote_address = agreed->remote;
  }
  report.local_ssrc = session.rtp().ssrc();
  report.remote_ssrc = session.rtp().remote_ssrc().value_or(0);
  report.local_metrics = report_metrics(metrics);
  if (const auto& far = session.rtp().remote_voip_metrics()) report.remote_metrics = report_metrics(*far);
  return report;
}

// A datagram of ended media as a farewell; one that leaves over a relay's
// connection to its TURN server (the zero-lifetime Refresh of an allocation
// over TCP or TLS among them) goes on the outgoing media queue from the
// call's media socket, whose connection carries it.
void queue_media_farewell(Engine& engine, uint32_t call, const std::optional<util::SocketAddress>& media_socket,
                          const MediaTransmit& datagram) {
  engine.queue_farewell_datagram(
      call, media_socket,
      nat::IceTransmit{datagram.destination, std::vector<uint8_t>(datagram.payload.begin(), datagram.payload.end()),
                       datagram.over_stream});
}

}  // namespace

void Engine::handle_call_session_event(const ua::AgentEvent& event, ua::Agent& agent, util::Instant now) {
  if (const auto* incoming = std::get_if<ae::IncomingCall>(&event)) {
    incoming_call(*incoming, agent);
  } else if (const auto* progress = std::get_if<ae::CallProgress>(&event)) {
    adopt_remote_description(progress->call, &progress->response, now);
  } else if (const auto* forked = std::get_if<ae::CallForked>(&event)) {
    call_forked(*forked, agent, now);
  } else if (const auto* confirmed = std::get_if<ae::CallConfirmed>(&event)) {
    call_confirmed(*confirmed, agent, now);
  } else if (const auto* changed = std::get_if<ae::SessionChanged>(&event)) {
    session_changed(*changed, now);
  } else if (const auto* reoffer = std::get_if<ae::Reoffer>(&event)) {
    answer_reoffer(*reoffer, agent, now);
  } else if (const auto* failed = std::get_if<ae::SessionChangeFailed>(&event)) {
    session_change_failed(*failed);
  } else if (const auto* ended = std::get_if<ae::CallEnded>(&event)) {
    call_ended(ended->call, agent, now);
  }
}

// --- A new incoming call ---

void Engine::incoming_call(const ae::IncomingCall& event, ua::Agent& agent) {
  EngineCall record;
  // The agent's tags are 32 hexadecimal digits, which always read.
  record.identity = call_sdp::media_ids_from_token([&] { return agent.new_tag(); }).value_or(call_sdp::RtpIdentity{});
  record.catalogue = event.account ? account_media_settings(*event.account) : call_defaults_;
  record.media_settings = media_defaults_;
  // The Content-Type is not looked at: a body that reads as SDP is the offer.
  const std::string_view body = event.request.body();
  if (!body.empty()) record.remote_description = parse_description(body);
  set_call(event.call, std::move(record));
}

// --- A forked INVITE ---

void Engine::call_forked(const ae::CallForked& event, ua::Agent& agent, util::Instant now) {
  EngineCall* record = call(event.call);
  if (record == nullptr) return;
  record->forked = true;
  EngineCall sibling = *record;
  sibling.identity =
      call_sdp::media_ids_from_token([&] { return agent.new_tag(); }).value_or(call_sdp::RtpIdentity{});
  const uint32_t root = fork_root(event.call).value_or(event.call);
  set_call(event.sibling, std::move(sibling));
  fork_roots_[event.sibling] = root;
  // An agent that cannot be made leaves the early dialog without one.
  auto agent_slot = fork_ice_agent(event.sibling, now);
  if (agent_slot && *agent_slot) keep_call_transport(event.sibling, std::move(**agent_slot), now);
}

std::expected<std::optional<CallIceSlot>, EngineError> Engine::fork_ice_agent(uint32_t, util::Instant) {
  // A fork family shares the TURN relays lent to its root call; no relay is
  // lent to a call in this build, so no early dialog has any to share.
  return std::optional<CallIceSlot>{};
}

// --- The call is confirmed ---

void Engine::call_confirmed(const ae::CallConfirmed& event, ua::Agent& agent, util::Instant now) {
  const uint32_t id = event.call;
  adopt_remote_description(id, event.response ? &*event.response : nullptr, now);
  EngineCall* record = call(id);
  if (record != nullptr && std::exchange(record->keying_failed, false)) {
    // The answer's keying was refused when it came (a Failed event told
    // why); the call ends now that it is up, and nothing more is done for it.
    const char* text = record->catalogue.srtp == SrtpPolicy::BestEffort ? "No usable SRTP key" : "SRTP required";
    (void)agent.hangup_with_reason(id, {ua::ReasonValue::sip(488, text)}, now);
    return;
  }

  if (event.response) {
    if (auto found = media_.find(id); found != media_.end()) {
      if (auto* session = dynamic_cast<CallMediaSession*>(found->second.get())) {
        EngineHold hold(*session);
        if (hold.usable()) session->note_answer();
      }
    }
  }

  record = call(id);
  if (record == nullptr || !std::exchange(record->forked, false)) return;
  if (record->media_address && record->local_description) rekey_forked_branch(id, agent, now);
}

// Every early dialog of a forked INVITE saw the same offer with the same
// SDES key; the dialog that answered gets a key of its own (RFC 4568 7.3).
void Engine::rekey_forked_branch(uint32_t id, ua::Agent& agent, util::Instant now) {
  const EngineCall* record = call(id);
  sdp::SessionDescription offer = *record->local_description;
  if (!call_sdp::rekey_audio_crypto(session_sdes(id), media_rng_, offer.media)) return;
  // The version rises with the SessionChanged that completes the re-offer.
  call_sdp::finish_reoffer(offer, record->sdp_version);
  auto sent = agent.reoffer(id, offer.to_string(), now);
  if (!logger_) return;
  if (sent) {
    log_fork_rekey(*logger_, nullptr, id, now);
  } else {
    log_fork_rekey(*logger_, &sent.error().sentence, id, now);
  }
}

std::optional<call_sdp::SdesInUse> Engine::session_sdes(uint32_t id) {
  auto found = media_.find(id);
  if (found == media_.end()) return std::nullopt;
  auto* session = dynamic_cast<CallMediaSession*>(found->second.get());
  if (session == nullptr) return std::nullopt;
  EngineHold hold(*session);
  if (!hold.usable() || !session->agreed_stream()) return std::nullopt;
  const auto* sdes = std::get_if<sdp::SdesKeyed>(&session->agreed_stream()->keying);
  if (sdes == nullptr) return std::nullopt;
  return call_sdp::SdesInUse{sdes->local.suite, sdes->local.tag};
}

// --- A session change completed or given up ---

void Engine::session_changed(const ae::SessionChanged& event, util::Instant now) {
  const uint32_t id = event.call;
  EngineCall* record = call(id);
  if (record != nullptr && record->media_address) {
    std::optional<sdp::SessionDescription> local;
    if (event.local) local = parse_description(*event.local);
    if (local) {
      record->sdp_version = std::max(record->sdp_version, local->origin.session_version);
      // A codec change offered here is agreed when the audio formats in
      // force are the ones it offered.
      if (record->pending_codecs) {
        const sdp::MediaDescription* audio = first_active_audio(*local);
        if (audio != nullptr && audio->formats == record->pending_codecs->formats) {
          record->catalogue = std::move(record->pending_codecs->catalogue);
          record->pending_codecs.reset();
        }
      }
      // An ICE restart offered here is agreed when the description in force
      // carries its credentials.
      if (record->pending_ice) {
        const auto section = std::find_if(local->media.begin(), local->media.end(),
                                          [](const sdp::MediaDescription& m) { return m.port != 0; });
        if (section != local->media.end()) {
          const auto attributes = nat::read_ice_attributes(*local, *section);
          if (attributes && attributes->ufrag == record->pending_ice->ufrag &&
              attributes->password == record->pending_ice->password) {
            record->ice = std::move(record->pending_ice);
            record->pending_ice.reset();
          }
        }
      }
      record->local_description = std::move(local);
    }
    if (event.remote) {
      if (auto remote = parse_description(*event.remote)) record->remote_description = std::move(remote);
    }
    apply_agreed_description(id, now);
  }
  if (auto found = media_.find(id); found != media_.end()) {
    if (auto* session = dynamic_cast<CallMediaSession*>(found->second.get())) {
      EngineHold hold(*session);
      if (hold.usable()) session->set_holding(event.hold.local);
    }
  }
}

void Engine::session_change_failed(const ae::SessionChangeFailed& event) {
  // The agent tries the change again after the wait.
  if (event.retry_in) return;
  if (EngineCall* record = call(event.call)) {
    record->pending_codecs.reset();
    record->pending_ice.reset();
  }
  if (auto found = media_.find(event.call); found != media_.end()) {
    if (auto* session = dynamic_cast<CallMediaSession*>(found->second.get())) {
      EngineHold hold(*session);
      if (hold.usable()) session->set_alternate_ice_credentials(std::nullopt);
    }
  }
}

// --- The call ended ---

void Engine::call_ended(uint32_t id, ua::Agent& agent, util::Instant now) {
  // A joined pair comes apart; the partner hears of it (Unjoined).
  unjoin_ended_call(id);
  // The record, its use of its media address and its fork-root entry go.
  // The family's shared relays would go with the last member; no relay is
  // lent to a call in this build.
  remove_call(id);
  release_call_ice(id, now);

  auto found = media_.find(id);
  // A call that never had media has no Ended.
  if (found == media_.end()) return;
  std::shared_ptr<MediaSession> session = std::move(found->second);
  media_.erase(found);
  // Its deadline goes with it: left behind, it would stay due in every
  // later timer pass and hold the stack's next deadline in the past.
  session_deadlines_.erase(id);
  end_call_media(id, session, agent, now);
}

void Engine::end_call_media(uint32_t id, const std::shared_ptr<MediaSession>& session, ua::Agent& agent,
                            util::Instant now) {
  // Held from the ended mark to the Ended event. Only a thread inside a
  // call's media fails to get it, and the stack refuses its poll there.
  EngineHold hold(*session);
  if (!hold.usable()) return;
  session->mark_ended();
  auto* media = dynamic_cast<CallMediaSession*>(session.get());
  if (media != nullptr) {
    // The call's local recording is finished with its file; a file that
    // could not be finished is reported as the media's failure.
    if (auto failed = finish_local_recording(*media)) session->queue_event(media_events::Failed{std::move(*failed)});
    // The last RTCP (with its BYE), the DTLS associations' close_notify and
    // whatever else the session still has to send, and what a full ICE
    // agent leaves behind once its relays are released.
    const std::optional<util::SocketAddress> socket = media->media_socket();
    if (auto bye = media->farewell(now)) queue_media_farewell(*this, id, socket, *bye);
    media->close_dtls();
    while (auto datagram = media->poll_transmit(now)) queue_media_farewell(*this, id, socket, *datagram);
    if (auto* full = std::get_if<FullSessionIce>(&media->ice())) {
      for (const nat::IceTransmit& datagram : CallMediaSession::ice_farewell_datagrams(false, *full, now)) {
        queue_farewell_datagram(id, socket, datagram);
      }
    }
  }
  // What the session queued and the poll did not take yet (the farewell's
  // last digit among it) goes out before the call's end.
  while (auto event = session->pop_event()) queue_media_event(id, std::move(*event));
  session->set_on_wake_list(false);

  const StreamStatistics statistics = session->stream_statistics(now);
  if (media != nullptr && statistics.voip_metrics) {
    auto sent = agent.send_quality_report(id, quality_report(*media, *statistics.voip_metrics, wall_clock_, now), now);
    if (!sent) {
      queue_media_event(id, media_events::QualityReportSent{false});
    } else if (*sent == ua::QualityReportOutcome::Sent) {
      queue_media_event(id, media_events::QualityReportSent{true});
    }
  }
  queue_media_event(id, media_events::Ended{statistics});
}

}  // namespace tavrin::engine
