// UserAgent::tick and next_wakeup: every deadline of the user agent fires in
// one fixed order on each poll, and the earliest one left is the time of the
// next poll. Each step takes the handles due from the deadline index first,
// then acts on them one by one, looking each record up again; what a step's
// own actions make due waits for the next tick.
#include <algorithm>

#include "ua/user_agent.hpp"
#include "ua/websocket/frames.hpp"

namespace tavrin::ua {

void UserAgent::tick(util::Instant now) {
  if (recording_) recording_->note_tick(now);
  endpoint_.handle_timeout(now);
  // Each timer below acts only on deadlines of its kind that are due, and
  // none is set but by what they do: with none due as the tick starts, as
  // on most ticks, none has anything to do.
  if (const std::optional<util::Instant> first = deadlines_.earliest(); first && !(now < *first)) {
    fire_registrations(now);
    fire_session_timers(now);
    fire_session_retries(now);
    fire_subscriptions(now);
    fire_transfers(now);
    fire_lifecycle(now);
    expire_announcements(now);
    fire_keepalives(now);
    fire_locations(now);
    fire_certificate_waits(now);
    fire_ring_expiries(now);
    fire_publications(now);
    if (deadlines_.any_due(DeadlineKind::Oversize, now)) fail_oversize(now);
    fire_websockets(now);
  } else {
    tick_clock_ = now;
  }
  run_endpoint_events(now);
}

std::optional<util::Instant> UserAgent::next_wakeup() const {
  std::optional<util::Instant> out = deadlines_.earliest();
  std::optional<util::Instant> endpoint = endpoint_.poll_timeout();
  if (endpoint && (!out || *endpoint < *out)) out = endpoint;
  return out;
}

void UserAgent::expire_announcements(util::Instant now) {
  if (!deadlines_.any_due(DeadlineKind::Announcement, now)) return;
  std::vector<Announcement> expired;
  std::erase_if(announcements_, [&](const Announcement& announcement) {
    if (announcement.arrival.saturating_add(announcement_wait_) > now) return false;
    expired.push_back(announcement);
    return true;
  });
  for (const Announcement& announcement : expired) {
    events_.push_back(agent_events::AnnouncedCallMissing{announcement.id, announcement_wait_});
  }
  std::optional<util::Instant> next;
  for (const Announcement& announcement : announcements_) {
    util::Instant at = announcement.arrival.saturating_add(announcement_wait_);
    if (!next || at < *next) next = at;
  }
  deadlines_.set(DeadlineKind::Announcement, 0, next);
}

void UserAgent::fire_keepalives(util::Instant now) {
  static const auto kPing = std::make_shared<const std::string>("\r\n\r\n");
  for (AccountId id : deadlines_.due(DeadlineKind::KeepAlive, now)) {
    const KeepAliveState::Entry* entry = flows_.keepalive(id);
    if (entry == nullptr) continue;
    const Account* held = account(id);
    if (!held) {
      flows_.erase_keepalive(id);
      deadlines_.clear(DeadlineKind::KeepAlive, id);
      continue;
    }
    flows_.queue_keepalive(
        endpoint::Transmit{held->address, std::nullopt, kPing, held->transport, sip::TransportProtocol::Udp});
    const util::Instant next = now.saturating_add(keepalive_jitter(entry->interval));
    flows_.reschedule_keepalive(id, next);
    deadlines_.set(DeadlineKind::KeepAlive, id, next);
  }
}

void UserAgent::fire_locations(util::Instant now) {
  for (AccountId id : deadlines_.due(DeadlineKind::Location, now)) {
    auto* found = accounts_.location(id);
    if (found == nullptr || found->locator) continue;
    found->deadline.reset();
    deadlines_.clear(DeadlineKind::Location, id);
    locate_server(id, now);
  }
}

void UserAgent::fire_websockets(util::Instant now) {
  tick_clock_ = now;
  std::vector<TransportId> due = deadlines_.due(DeadlineKind::WebSocket, now);
  std::sort(due.begin(), due.end());
  for (TransportId transport : due) {
    WebSocketConnection* found = flows_.connection(transport);
    if (found == nullptr) continue;
    WebSocketConnection& connection = *found;
    switch (connection.state) {
      case WebSocketState::Handshaking:
        fail_websocket(transport, "the WebSocket handshake was not answered within 10 s", 3, now);
        break;
      case WebSocketState::Open:
        if (connection.pong_deadline && *connection.pong_deadline <= now) {
          fail_websocket(transport, "no pong within 10 s of a ping (RFC 6455 section 5.5.2)", 3, now);
          break;
        } else {
          connection.next_ping = now.saturating_add(WebSocketConnection::kPingInterval);
          auto frame = write_websocket_frame(static_cast<uint8_t>(WebSocketOpcode::Ping), {},
                                             next_masking_key(connection.rng));
          if (!connection.pong_deadline) connection.pong_deadline = now.saturating_add(WebSocketConnection::kPongWait);
          set_websocket_deadline(transport);
          queue_websocket_frame(transport, std::move(frame), now);
        }
        break;
      case WebSocketState::Closing:
        fail_websocket(transport, "closed by this end; the server never answered the close", 4, now);
        break;
    }
  }
}

}  // namespace tavrin::ua
