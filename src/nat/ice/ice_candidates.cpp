// Reflexive and relayed candidates: server-reflexive candidates from the
// agent's Binding requests or handed in, relays made by gathering or handed
// in with their relayed (and, over UDP, server-reflexive) candidates, the
// relays' output and events, permissions for the far end's addresses, and
// the end of relays: idle ones after completion, all at the end of a call.
#include <algorithm>

#include "nat/ice/full_agent.hpp"

namespace tavrin::ice {

namespace {

// Turns what STUN and TURN servers report into entries of local_candidates_ and carries relays
// from allocation to release. Additions from outside are tied to a host socket by find_host_socket
// and end in add_server_reflexive or add_relayed_candidate; answers that come while gathering
// reach the same two through gathering_step and relay_event. drain_relay moves a relay's messages
// to the transmit queue and its events to relay_event, so adding, permitting and releasing a relay
// each drain it afterwards. Candidates, relays and host sockets refer to one another by vector
// index, so their positions must stay stable.
constexpr Duration kRelayIdleAfterCompletion = Duration::from_secs(3);

// A relay's connection kind as a foundation's transport: 0 over UDP, 1 over
// a TCP or TLS stream.
uint8_t transport_of(bool over_stream) { return over_stream ? 1 : 0; }

// Placeholder related address for a relayed candidate whose mapped address is unknown. It keeps
// the IP family of `like`, so an IPv6 candidate is not paired with an IPv4 related address.
SocketAddress unspecified_port_9(const SocketAddress& like) {
  SocketAddress a;
  a.ip = like.ip.is_v6() ? util::IpAddress::v6({}) : util::IpAddress::v4({});
  a.port = 9;
  return a;
}

}  // namespace

std::optional<size_t> IceAgent::find_host_socket(size_t stream, uint16_t component,
                                                 const SocketAddress& address) const {
  // While the agent is New the lookup fails even for a socket that exists, so candidates and
  // relays handed in before gathering starts are refused with UnknownBase.
  if (state_ == IceAgentState::New) return std::nullopt;
  for (size_t i = 0; i < host_sockets_.size(); ++i) {
    const auto& h = host_sockets_[i];
    if (h.stream == stream && h.component == component && same_address(h.address, address)) return i;
  }
  return std::nullopt;
}

std::optional<size_t> IceAgent::host_socket_at(const SocketAddress& address) const {
  for (size_t i = 0; i < host_sockets_.size(); ++i)
    if (same_address(host_sockets_[i].address, address)) return i;
  return std::nullopt;
}

// W - (extra + S + 2T), 0 when that would go below zero.
uint16_t IceAgent::outside_local_preference(size_t host, uint16_t extra) const {
  // With W = 65535, two STUN servers, one TURN server and extra = 1, this takes off 1 + 2 + 2 = 5
  // and gives 65530. The sum is kept in 64 bits so that the test below sees its true size before
  // the result is narrowed to 16 bits.
  const uint64_t subtrahend = extra + config_.stun_servers.size() + 2 * config_.turn_servers.size();
  const uint64_t w = host_sockets_[host].local_preference;
  return subtrahend > 65535 || subtrahend > w ? 0 : static_cast<uint16_t>(w - subtrahend);
}

std::expected<void, IceError> IceAgent::add_reflexive_candidate(size_t stream, uint16_t component,
                                                                const SocketAddress& host, const SocketAddress& mapped,
                                                                std::optional<SocketAddress> server) {
  if (stream >= streams_.size()) return std::unexpected(IceError::UnknownStream);
  // Once the far end's credentials are known the stream takes no more candidates from outside;
  // add_shared_relay keeps the same rule.
  if (streams_[stream].remote_credentials) return std::unexpected(IceError::AlreadyPaired);
  const auto socket = find_host_socket(stream, component, host);
  if (!socket) return std::unexpected(IceError::UnknownBase);
  add_server_reflexive(*socket, mapped, server ? std::optional(server->ip) : std::nullopt,
                       outside_local_preference(*socket, 1));
  return {};
}

// Adds the candidate unless the same stream and component already have one with this address and
// base. The type preference is 100, against 0 for relayed candidates, so direct paths rank above
// relayed ones.
void IceAgent::add_server_reflexive(size_t host, const SocketAddress& mapped, std::optional<util::IpAddress> server,
                                    uint16_t local_preference) {
  if (host >= host_sockets_.size()) return;
  const IceHostSocket h = host_sockets_[host];
  const uint32_t priority = candidate_priority(100, local_preference, h.component);
  std::string foundation = foundation_for(IceCandidateType::ServerReflexive, h.address.ip, server, 0);
  for (auto& c : local_candidates_) {
    if (c.stream != h.stream || c.component != h.component || !same_address(c.address, mapped) ||
        !same_address(c.base, h.address))
      continue;
    // A repeated server-reflexive candidate keeps its entry and takes the higher priority, along
    // with the foundation and local preference that belong to it. A match of another type, such as
    // the host candidate itself when no NAT changes the address, stays untouched. Either way
    // nothing is appended, so indexes held elsewhere remain valid.
    if (c.candidate_type == IceCandidateType::ServerReflexive && c.priority < priority) {
      c.priority = priority;
      c.foundation = std::move(foundation);
      c.local_preference = local_preference;
    }
    return;
  }
  local_candidates_.push_back(IceLocalCandidate{.foundation = std::move(foundation),
                                                .address = mapped,
                                                .related_address = h.address,
                                                .priority = priority,
                                                .component = h.component,
                                                .candidate_type = IceCandidateType::ServerReflexive,
                                                .base = h.address,
                                                .socket = h.address,
                                                .stream = h.stream,
                                                .local_preference = local_preference});
}

std::expected<void, IceError> IceAgent::add_relay(size_t stream, uint16_t component, const SocketAddress& host,
                                                  const SocketAddress& server, nat::TurnClient client, Instant now) {
  auto shared = nat::SharedRelay::create(server, std::move(client));
  return add_shared_relay(stream, component, host, shared, now);
}

// Makes every check before it registers as a user of the relay, so a refusal leaves both the agent
// and the relay's users as they were. The relayed address must be of the host socket's IP family;
// a relay without one counts as not allocated.
std::expected<void, IceError> IceAgent::add_shared_relay(size_t stream, uint16_t component, const SocketAddress& host,
                                                         const std::shared_ptr<nat::SharedRelay>& relay, Instant now) {
  if (stream >= streams_.size()) return std::unexpected(IceError::UnknownStream);
  if (streams_[stream].remote_credentials) return std::unexpected(IceError::AlreadyPaired);
  const auto socket = find_host_socket(stream, component, host);
  if (!socket) return std::unexpected(IceError::UnknownBase);
  // The limit is on the length of relays_. release_relay marks an entry Released instead of
  // erasing it, so such an entry still counts.
  if (relays_.size() >= kMaxServers) return std::unexpected(IceError::TooMany);
  if (!relay) return std::unexpected(IceError::NotAllocated);
  const auto relayed = relay->relayed_address(host.ip.family());
  if (!relayed) return std::unexpected(IceError::NotAllocated);
  const auto mapped = relay->mapped_address();
  const SocketAddress server = relay->server_address();
  // The allocation already exists, so the relay starts Settled and no Allocated event is awaited.
  // With one STUN and one TURN server and W = 65535, the relayed candidate gets preference 65535 -
  // 4 = 65531 and the reflexive one 65535 - 5 = 65530.
  relays_.push_back(IceRelay{.keepalive_at = now.checked_add(config_.keepalive_interval),
                             .server = server,
                             .handle = nat::SharedRelay::register_user(relay),
                             .host = *socket,
                             .relay_local_preference = outside_local_preference(*socket, 1),
                             .srflx_local_preference = outside_local_preference(*socket, 2),
                             .state = IceRelayState::Settled});
  const size_t index = relays_.size() - 1;
  add_relayed_candidate(index, *relayed, mapped);
  drain_relay(index, now);
  return {};
}

void IceAgent::add_relayed_candidate(size_t relay, const SocketAddress& relayed, std::optional<SocketAddress> mapped) {
  if (relay >= relays_.size() || relays_[relay].host >= host_sockets_.size()) return;
  const bool over_stream = relays_[relay].handle.relay()->over_stream();
  const IceHostSocket h = host_sockets_[relays_[relay].host];
  // If a host candidate already has the relayed address, no relayed candidate is made and
  // relayed_candidate stays empty. Idle release and refused permissions then pass over this relay,
  // since both look for that index.
  const bool host_has_it = std::ranges::any_of(local_candidates_, [&](const IceLocalCandidate& c) {
    return c.candidate_type == IceCandidateType::Host && same_address(c.address, relayed);
  });
  if (!host_has_it) {
    const uint16_t preference = relays_[relay].relay_local_preference;
    // The base is the relayed address itself, because the far end sees checks come from there,
    // while `socket` is the host socket that the traffic to the TURN server really uses.
    local_candidates_.push_back(IceLocalCandidate{
        .relay = relay,
        .foundation = foundation_for(IceCandidateType::Relayed, relayed.ip, relays_[relay].server.ip,
                                     transport_of(over_stream)),
        .address = relayed,
        .related_address = mapped ? *mapped : unspecified_port_9(relayed),
        .priority = candidate_priority(0, preference, h.component),
        .component = h.component,
        .candidate_type = IceCandidateType::Relayed,
        .base = relayed,
        .socket = h.address,
        .stream = h.stream,
        .local_preference = preference});
    relays_[relay].relayed_candidate = local_candidates_.size() - 1;
  }
  // Over TCP or TLS the mapped address belongs to that connection and says nothing about the
  // host's UDP socket, so only a relay over UDP yields a server-reflexive candidate.
  if (!over_stream && mapped)
    add_server_reflexive(relays_[relay].host, *mapped, relays_[relay].server.ip, relays_[relay].srflx_local_preference);
}

void IceAgent::gathering_step(size_t record, const nat::BindingOutcome& outcome, Instant now) {
  if (record >= gathering_.size()) return;
  using Kind = nat::BindingOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Send: {
      GatheringRecord& g = gathering_[record];
      if (g.host < host_sockets_.size())
        queue_transmit(IceTransmit{g.client.request_bytes(), host_sockets_[g.host].address, g.server, false}, false);
      break;
    }
    case Kind::Mapped: {
      // Only the first answer makes a candidate and turns refreshing on. Later answers just move
      // refresh_at one keep-alive interval ahead and do not read the mapped address.
      if (gathering_[record].started == 1) {
        add_server_reflexive(gathering_[record].host, outcome.mapped, gathering_[record].server.ip,
                             gathering_[record].srflx_local_preference);
        gathering_[record].refresh = true;
        gathering_[record].started = 2;
      }
      gathering_[record].refresh_at = now.checked_add(config_.keepalive_interval);
      break;
    }
    case Kind::Failed: {
      GatheringRecord& g = gathering_[record];
      if (g.started == 1) g.started = 2;
      // A server that never answered has `refresh` unset and is not asked again from here, while
      // one that answered before is tried again after another interval despite this failure.
      g.refresh_at = g.refresh ? now.checked_add(config_.keepalive_interval) : std::nullopt;
      break;
    }
    case Kind::Nothing: return;
  }
  maybe_finish_gathering(now);
}

void IceAgent::drain_relay(size_t relay, Instant now) {
  if (relay >= relays_.size() || !relays_[relay].handle.relay()) return;
  // This copy keeps the relay alive through the loop, even if an event's handling gives up the
  // agent's handle.
  const std::shared_ptr<nat::SharedRelay> shared = relays_[relay].handle.relay();
  // Messages go out before the next event is taken, and the loop starts over after each event
  // because handling it can make the relay produce more messages. It ends when neither is left,
  // and only then is the end of gathering considered.
  for (;;) {
    feed_relay_ids(relay);
    if (auto message = shared->pop_transmit()) {
      const SocketAddress source =
          relays_[relay].host < host_sockets_.size() ? host_sockets_[relays_[relay].host].address : SocketAddress{};
      queue_transmit(IceTransmit{std::move(*message), source, relays_[relay].server, shared->over_stream()}, false);
      continue;
    }
    auto event = shared->pop_event(relays_[relay].handle.user_id(), now);
    if (!event) break;
    relay_event(relay, *event, now);
  }
  maybe_finish_gathering(now);
}

void IceAgent::relay_event(size_t relay, const nat::TurnEvent& event, Instant now) {
  IceRelay& r = relays_[relay];
  if (const auto* allocated = std::get_if<nat::turn_events::Allocated>(&event)) {
    if (r.state == IceRelayState::Allocating && state_ == IceAgentState::Gathering) {
      r.state = IceRelayState::Settled;
      r.keepalive_at = now.checked_add(config_.keepalive_interval);
      add_relayed_candidate(relay, allocated->relayed, allocated->mapped);
    } else {
      // An allocation that arrives after gathering has ended, or for a relay no longer Allocating,
      // can add no candidate, so it is given back at once.
      release_relay(relay, now);
    }
    return;
  }
  if (std::holds_alternative<nat::turn_events::PermissionCreated>(event)) {
    schedule_check(now);
    return;
  }
  if (const auto* refused = std::get_if<nat::turn_events::PermissionFailed>(&event)) {
    if (!r.relayed_candidate) return;
    const size_t candidate = *r.relayed_candidate;
    for (auto& pair : check_list_) {
      // Only pairs not yet being checked are failed; those in progress or finished keep their
      // state. TURN permissions cover an IP address whatever the port, so far-end candidates on
      // ports 4000 and 5000 of one refused address both lose their pairs.
      if (pair.local != candidate || (pair.state != PairState::Frozen && pair.state != PairState::Waiting)) continue;
      if (pair.remote >= remote_candidates_.size() || remote_candidates_[pair.remote].address.ip != refused->peer)
        continue;
      pair.state = PairState::Failed;
      set_outcome(pair.id, PairFailure{PairFailure::Kind::RelayRefused, refused->error.code.value_or(0), refused->error});
    }
    for (size_t s = 0; s < streams_.size(); ++s) check_stream_failure(s, now);
    schedule_check(now);
    return;
  }
  if (const auto* failed = std::get_if<nat::turn_events::Failed>(&event)) {
    // A failure after release is expected to have no further use: it only stops the keep-alive and
    // leaves no failure on record.
    if (r.state == IceRelayState::Released) {
      r.keepalive_at.reset();
      return;
    }
    const bool allocating = r.state == IceRelayState::Allocating;
    r.failure = RelayFailure{failed->error, allocating};
    // Settled also covers failure: it means the allocation attempt is over, not that an allocation
    // is held.
    r.state = IceRelayState::Settled;
    r.keepalive_at.reset();
    const bool no_room = failed->error == nat::turn_error(nat::TurnErrorKind::QuotaReached) ||
                         failed->error == nat::turn_error(nat::TurnErrorKind::InsufficientCapacity);
    // A TURN server that is out of room can still answer a plain Binding request, so one is set up
    // to the same server for a reflexive candidate. The record is added before drain_relay
    // considers the end of gathering.
    if (allocating && state_ == IceAgentState::Gathering && no_room) {
      gathering_.push_back(GatheringRecord{.client = nat::StunBindingClient(nat::StunBindingSettings{}),
                                           .server = r.server,
                                           .host = r.host,
                                           .srflx_local_preference = r.srflx_local_preference});
      schedule_check(now);
    }
  }
}

void IceAgent::grant_permissions(size_t stream, Instant now) {
  std::vector<util::IpAddress> peers;
  for (const auto& remote : remote_candidates_)
    if (remote.stream == stream) peers.push_back(remote.address.ip);
  for (size_t c = 0; c < local_candidates_.size(); ++c) {
    // This reference is not read after drain_relay below, whose event handling runs other agent
    // code; the relay index is copied out for that reason.
    const IceLocalCandidate& candidate = local_candidates_[c];
    if (candidate.stream != stream || candidate.candidate_type != IceCandidateType::Relayed || !candidate.relay) continue;
    const size_t relay = *candidate.relay;
    if (!relay_usable(relay)) continue;
    auto& shared = *relays_[relay].handle.relay();
    for (const auto& peer : peers)
      if (peer.family() == candidate.address.ip.family()) shared.permit_ip(relays_[relay].handle.user_id(), peer, now);
    feed_relay_ids(relay);
    drain_relay(relay, now);
  }
}

bool IceAgent::relay_usable(size_t relay) const {
  return relay < relays_.size() && relays_[relay].state != IceRelayState::Released && relays_[relay].handle.relay() &&
         !relays_[relay].handle.released();
}

bool IceAgent::relay_in_use(size_t relay) const {
  const auto& candidate = relays_[relay].relayed_candidate;
  if (!candidate) return false;
  // Compares checked_from, the candidate the check was really sent from. Paths kept from before a
  // restart count as well, so their relay survives until they are gone.
  for (const auto& s : streams_)
    for (const auto& c : s.components)
      if (c.selected && *c.selected < valid_list_.size() && valid_list_[*c.selected].checked_from == *candidate)
        return true;
  return std::ranges::any_of(previous_paths_,
                             [&](const IcePreviousPath& p) { return p.local_candidate == *candidate; });
}

// The instant counts from completion, not from when the relay fell idle. With completion at 10 s
// the answer is 13 s; a relay that falls idle at 20 s still gets 13 s and goes at the next
// release_idle_relays.
std::optional<Instant> IceAgent::relay_release_at() const {
  if (!completed_at_) return std::nullopt;
  for (size_t r = 0; r < relays_.size(); ++r)
    if (relays_[r].state == IceRelayState::Settled && relays_[r].relayed_candidate && !relay_in_use(r))
      return completed_at_->checked_add(kRelayIdleAfterCompletion);
  return std::nullopt;
}

void IceAgent::release_idle_relays(Instant now) {
  const auto at = relay_release_at();
  if (!at || now < *at) return;
  for (size_t r = 0; r < relays_.size(); ++r)
    if (relays_[r].state == IceRelayState::Settled && relays_[r].relayed_candidate && !relay_in_use(r))
      release_relay(r, now);
}

void IceAgent::release_relay(size_t relay, Instant now) {
  IceRelay& r = relays_[relay];
  // The order matters: the refresh with lifetime 0 is a STUN request and needs a transaction id,
  // so ids are fed first. The state turns Released before the drain, so that a Failed event met
  // there is not recorded as a failure, and the drain queues the refresh.
  feed_relay_ids(relay);
  if (r.handle.relay()) r.handle.relay()->release_user(r.handle, now);
  r.state = IceRelayState::Released;
  drain_relay(relay, now);
}

std::vector<std::shared_ptr<nat::SharedRelay>> IceAgent::live_relays() const {
  std::vector<std::shared_ptr<nat::SharedRelay>> out;
  for (size_t r = 0; r < relays_.size(); ++r)
    if (relay_usable(r) && relays_[r].handle.relay()->client_state() == nat::TurnClientState::Allocated)
      out.push_back(relays_[r].handle.relay());
  return out;
}

std::vector<nat::BareRelay> IceAgent::into_live_relays(IceAgent agent) {
  std::vector<nat::BareRelay> out;
  for (size_t r = 0; r < agent.relays_.size(); ++r) {
    if (!agent.relay_usable(r)) continue;
    std::shared_ptr<nat::SharedRelay> shared = agent.relays_[r].handle.relay();
    const bool allocated = shared->client_state() == nat::TurnClientState::Allocated;
    // Unregistering, unlike release_user in release_relay, is used here because the allocation is
    // to live on. Clearing the agent's handle leaves `shared` as this agent's last reference, so
    // into_client can hand back the bare client if nobody else holds the relay; a relay still
    // shared is left out of the result.
    shared->unregister(agent.relays_[r].handle);
    agent.relays_[r].handle = nat::SharedRelayHandle{};
    if (!allocated) continue;
    auto taken = nat::SharedRelay::into_client(std::move(shared));
    if (auto* bare = std::get_if<nat::BareRelay>(&taken)) out.push_back(std::move(*bare));
  }
  return out;
}

void IceAgent::release_relays(Instant now) {
  for (size_t r = 0; r < relays_.size(); ++r) {
    if (!relay_usable(r) || relays_[r].handle.relay()->client_state() != nat::TurnClientState::Allocated) continue;
    release_relay(r, now);
    // release_relay does not itself clear the keep-alive instant, so it is cleared here.
    relays_[r].keepalive_at.reset();
  }
}

}  // namespace tavrin::ice
