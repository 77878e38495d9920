// The agent's timer step and its next deadline: gathering requests and the
// refreshes of their mappings, the relays' own timers and keep-alives, the
// end of gathering, check retransmissions, stream failure, nomination,
// consent and keep-alives, idle relays, held requests, and the paced slot.
// The deadline mirrors the steps, each instant present only while its step
// has work.
#include <algorithm>

#include "nat/ice/full_agent.hpp"

namespace tavrin::ice {

namespace {

bool reached(std::optional<Instant> at, Instant now) { return at && *at <= now; }

}  // namespace

void IceAgent::handle_timeout(Instant now) {
  // Gathering requests and the refreshes of their mappings.
  for (size_t g = 0; g < gathering_.size(); ++g) {
    GatheringRecord& record = gathering_[g];
    if (reached(record.client.deadline(), now)) {
      const auto outcome = record.client.handle_timeout(now);
      gathering_step(g, outcome, now);
    } else if (!completed_at_ && record.refresh && reached(record.refresh_at, now) && !transaction_ids_.empty()) {
      const auto id = take_transaction_id();
      gathering_[g].refresh_at.reset();
      const auto outcome = gathering_[g].client.start(*id, now);
      gathering_step(g, outcome, now);
    }
  }
  // The relays' own timers, and keep-alives towards their servers.
  for (size_t r = 0; r < relays_.size(); ++r) {
    if (!relays_[r].handle.relay()) continue;
    auto shared = relays_[r].handle.relay();
    if (reached(shared->next_deadline(relays_[r].handle.user_id()), now)) {
      feed_relay_ids(r);
      shared->with_client(now, [&](nat::TurnClient& client) { client.handle_timeout(now); });
      drain_relay(r, now);
    }
    IceRelay& relay = relays_[r];
    if (completed_at_ || relay.state != IceRelayState::Settled || !relay.relayed_candidate ||
        !reached(relay.keepalive_at, now))
      continue;
    const auto id = take_transaction_id();
    if (!id) continue;
    const SocketAddress source = relay.host < host_sockets_.size() ? host_sockets_[relay.host].address : SocketAddress{};
    queue_transmit(IceTransmit{nat::stun_keepalive_indication(*id), source, relay.server, shared->over_stream()}, false);
    relay.keepalive_at = now.checked_add(config_.keepalive_interval);
  }
  if (state_ == IceAgentState::Gathering && reached(gathering_deadline_, now)) finish_gathering(now);
  retransmit_checks(now);
  for (size_t s = 0; s < streams_.size(); ++s) {
    IceStream& stream = streams_[s];
    if (stream.state != IceStreamState::Running || !stream.checks_started || !reached(stream.fail_not_before, now))
      continue;
    check_stream_failure(s, now);
    // Examined once: from here the stream is judged whenever one of its
    // pairs is decided, and the passed instant is not due again.
    streams_[s].fail_not_before.reset();
  }
  nominate(now);
  consent_step(now);
  release_idle_relays(now);
  replay_stored_requests(now);

  if (!reached(next_paced_send_, now)) return;
  next_paced_send_.reset();
  if (state_ == IceAgentState::Gathering) {
    if (gathering_slot(now)) {
      last_paced_send_ = now;
      next_paced_send_ = now.checked_add(current_pacing_);
    }
  } else if (state_ == IceAgentState::Checking) {
    paced_check(now);
  }
}

std::optional<Instant> IceAgent::poll_timeout() const {
  std::optional<Instant> earliest;
  auto fold = [&](std::optional<Instant> at) {
    if (at && !at->is_never() && (!earliest || *at < *earliest)) earliest = at;
  };
  if (!stored_requests_.empty() && !announced_credentials_) fold(stored_requests_.front().arrived);
  for (const auto& g : gathering_) {
    fold(g.client.deadline());
    if (g.refresh && !completed_at_) fold(g.refresh_at);
  }
  for (const auto& r : relays_) {
    if (!r.handle.relay()) continue;
    fold(r.handle.relay()->next_deadline(r.handle.user_id()));
    if (r.state == IceRelayState::Settled && r.relayed_candidate && !completed_at_) fold(r.keepalive_at);
  }
  if (state_ == IceAgentState::Gathering) fold(gathering_deadline_);
  fold(relay_release_at());
  for (const auto& check : checks_) fold(check.deadline);
  for (const auto& s : streams_) {
    for (const auto& c : s.components) {
      if (role_ == IceRole::Controlling && s.state == IceStreamState::Running && !c.selected && !c.nominating &&
          c.first_valid_at)
        fold(c.first_valid_at->checked_add(config_.nomination_wait));
      if (c.selected && c.consent_expires && !c.consent_lost) {
        fold(c.consent_expires);
        fold(c.next_consent_check);
        fold(c.last_sent.checked_add(config_.keepalive_interval));
      }
    }
    if (s.state == IceStreamState::Running && s.checks_started) fold(s.fail_not_before);
  }
  for (const auto& p : previous_paths_) {
    if (p.ended) continue;
    fold(p.consent_expires);
    fold(p.next_consent_check);
    fold(p.last_sent.checked_add(config_.keepalive_interval));
  }
  fold(next_paced_send_);
  return earliest;
}

}  // namespace tavrin::ice
