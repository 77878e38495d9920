// Input and output of the agent: the far end's parameters of a stream,
// credentials announced for a coming restart and the restart itself, which
// datagrams are the agent's, datagrams on host sockets and through relays
// (media data, requests, indications, answers to checks), TURN over a TCP
// or TLS connection, and the path each component's media takes.
#include <algorithm>
#include <cstring>

#include "nat/ice/full_agent.hpp"

namespace tavrin::ice {

namespace {

// Stands in when the far end's SDP gives no pacing. set_remote_stream clamps it and takes the
// larger of it and the current value.
constexpr Duration kDefaultFarPacing = Duration::from_millis(50);
// How long a request held for a coming restart may still be answered. It equals the default
// transaction_timeout in IceConfig, so a sender with that setting has given up by then.
constexpr Duration kStoredRequestLife = Duration::from_millis(39'500);

// The first test of a STUN message: what fails it is media, not STUN.
bool looks_like_stun(std::span<const uint8_t> bytes) {
  // The size test comes first because the cookie and length are read from the 20-byte header. STUN
  // begins with 0 to 3, while RTP version 2 begins with 128 to 191, so media falls out here.
  if (bytes.size() < 20 || bytes[0] > 3) return false;
  const uint32_t cookie = (uint32_t{bytes[4]} << 24) | (uint32_t{bytes[5]} << 16) | (uint32_t{bytes[6]} << 8) | bytes[7];
  // The length field leaves out the header and counts padded attributes, so a value such as 10
  // cannot be STUN, but 12 can.
  const uint16_t length = static_cast<uint16_t>((bytes[2] << 8) | bytes[3]);
  return cookie == nat::kStunMagicCookie && length % 4 == 0;
}

// Both halves must match. A new password under an old ufrag counts as changed credentials.
bool same_credentials(const IceCredentials& a, const IceCredentials& b) {
  return a.ufrag == b.ufrag && a.password.text() == b.password.text();
}

// A view into the caller's bytes, valid only as long as they are. No copy is made.
std::string_view text_of(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// USERNAME is `local`, ":" and `remote`.
bool username_is(std::string_view username, std::string_view local, std::string_view remote) {
  // The size is compared first, so the index of the colon is in range. With local "abcd" and
  // remote "wxyz" only the 9 characters "abcd:wxyz" pass.
  return username.size() == local.size() + 1 + remote.size() && username.starts_with(local) &&
         username[local.size()] == ':' && username.substr(local.size() + 1) == remote;
}

// USERNAME begins with `local` and ":" and goes on.
bool username_starts(std::string_view username, std::string_view local) {
  // Used while the far end's new ufrag is still unknown. For local "abcd", "abcd:" fails because
  // nothing follows the colon, and "abcd:w" passes.
  return username.size() > local.size() + 1 && username.starts_with(local) && username[local.size()] == ':';
}

// Keeps a pacing between 5 ms and 10 s, so the far end can ask neither for a flood of checks nor
// for a near standstill.
Duration clamp_pacing(Duration pacing) { return std::clamp(pacing, kMinPacing, kMaxPacing); }

}  // namespace

// ---------------- The far end's parameters ----------------

std::expected<void, IceError> IceAgent::set_remote_stream(size_t stream, const nat::IceSdpAttributes& attributes,
                                                          Instant now) {
  // The credentials are built and judged before the stream index, so bad credentials are reported
  // as such even for an unknown stream. All three errors return before the stream is touched.
  auto credentials = IceCredentials::make(attributes.ufrag, attributes.password, kRemoteUfragLongest);
  if (!credentials) return std::unexpected(IceError::InvalidCredentials);
  if (stream >= streams_.size()) return std::unexpected(IceError::UnknownStream);
  IceStream& s = streams_[stream];
  // Changed credentials are refused before anything of the stream changes.
  if (s.remote_credentials && !same_credentials(*s.remote_credentials, *credentials))
    return std::unexpected(IceError::RestartRequired);
  // A repeated call with the same credentials keeps the stored ones and only adds candidates,
  // which lets candidates arrive over several calls.
  if (!s.remote_credentials) {
    s.remote_credentials = std::move(*credentials);
  }
  if (!attributes.candidates.empty()) {
    // Components the far end offers nothing for are dropped. With our components 1 and 2 and
    // candidates for component 1 alone, component 2 goes. An empty candidate list drops nothing,
    // and only rebuild_components at a restart brings a dropped component back.
    const uint16_t highest = std::ranges::max(attributes.candidates, {}, &nat::SdpCandidate::component).component;
    std::erase_if(s.components, [&](const IceComponent& c) { return c.id > highest; });
  }
  // The slower side wins and the value never falls here. From 50 ms, a far end asking for 20 ms
  // leaves 50, and one asking for 100 ms raises it to 100 for all streams. A restart sets it back
  // to our configured pacing.
  current_pacing_ = std::max(current_pacing_, clamp_pacing(attributes.pacing.value_or(kDefaultFarPacing)));
  // A lite agent sends no checks and cannot nominate, so the full agent facing it has to be the
  // controlling one.
  if (attributes.lite && role_ == IceRole::Controlled) set_role(IceRole::Controlling);

  for (const auto& c : attributes.candidates) {
    // The count includes candidates kept from earlier calls, so the limit holds for the stream as
    // a whole and not for one call.
    if (remote_count(stream) >= config_.max_remote_candidates) break;
    // ICE priorities run from 1 to 2^31 - 1. A candidate outside that range is skipped alone and
    // the rest of the list still counts.
    if (c.priority == 0 || c.priority > 2147483647) continue;
    if (c.address.port == 0 || c.address.ip.is_unspecified()) continue;
    // This also skips candidates of components that were trimmed just above or by an earlier call.
    if (streams_[stream].component(c.component) == nullptr) continue;
    // Candidates are told apart by component and address. A second one at the same address is
    // ignored even if its priority or type differs.
    if (find_remote_candidate(stream, c.component, c.address)) continue;
    remote_candidates_.push_back(IceRemoteCandidate{.foundation = c.foundation,
                                                    .address = c.address,
                                                    .related_address = c.related_address,
                                                    .priority = c.priority,
                                                    .component = c.component,
                                                    .candidate_type = static_cast<IceCandidateType>(c.candidate_type),
                                                    .stream = stream});
  }
  // Permissions are asked for over the candidates just added, and before any pair is formed from
  // them.
  grant_permissions(stream, now);
  if (state_ == IceAgentState::Checking) {
    // Pairs come first: an early request is one that could not yet be matched to the check list,
    // so replaying it needs the pairs to exist. Before the Checking state neither step runs.
    form_pairs(stream, now);
    replay_early_requests(stream, now);
  }
  // Does nothing while credentials are still announced. After restart() has cleared the
  // announcement, this is where the held requests finally get their answer.
  replay_stored_requests(now);
  return {};
}

void IceAgent::announce_credentials(std::optional<IceCredentials> credentials) {
  // Two absent announcements also count as the same, so repeating a call, with or without
  // credentials, keeps the held requests.
  const bool same = (!credentials && !announced_credentials_) ||
                    (credentials && announced_credentials_ && same_credentials(*credentials, *announced_credentials_));
  // Held requests were authenticated with the key of the previous announcement and mean nothing
  // under another.
  if (!same) stored_requests_.clear();
  announced_credentials_ = std::move(credentials);
}

// Derives the components anew from the host sockets. Each starts blank, without selection,
// nomination or consent, and components trimmed for the previous far end come back.
void IceAgent::rebuild_components(size_t stream) {
  std::vector<IceComponent> components;
  for (const auto& h : host_sockets_) {
    if (h.stream != stream) continue;
    // Several sockets may serve one component, for example one for IPv4 and one for IPv6. They
    // give a single entry.
    if (std::ranges::find(components, h.component, &IceComponent::id) == components.end())
      components.push_back(IceComponent{.id = h.component});
  }
  // IceStream promises its components in ascending order of id, whatever the order of the sockets.
  std::ranges::sort(components, {}, &IceComponent::id);
  streams_[stream].components = std::move(components);
}

// Saves the paths in use, sorts out the running checks, then clears what belongs to the old
// generation. The order matters: saving reads valid_list_, remote_candidates_ and the old
// credentials, all of which are replaced further down. Local candidates, host sockets and relays
// stay.
std::expected<void, IceError> IceAgent::restart(IceCredentials credentials) {
  // Ufrag and password must both be new. If either equals the current one, the restart is refused
  // with nothing changed.
  if (credentials.ufrag == local_credentials_.ufrag ||
      credentials.password.text() == local_credentials_.password.text())
    return std::unexpected(IceError::SameCredentials);

  // The paths in use go on under the old credentials.
  for (size_t si = 0; si < streams_.size(); ++si) {
    const IceStream& s = streams_[si];
    if (!s.remote_credentials) continue;
    for (const auto& c : s.components) {
      // Only a selected path with running, unexpired consent is worth keeping. If a second restart
      // comes before the new generation has selected a pair, the component is skipped here and the
      // path saved by the first restart stays in place.
      if (!c.selected || *c.selected >= valid_list_.size() || !c.consent_expires || c.consent_lost) continue;
      const ValidPair& v = valid_list_[*c.selected];
      std::erase_if(previous_paths_,
                    [&](const IcePreviousPath& p) { return p.stream == si && p.component == c.id; });
      // Credentials are cloned and the remote address is copied out, because index v.remote means
      // nothing once the remote candidates are cleared. The local candidate may stay an index,
      // since that list survives.
      previous_paths_.push_back(IcePreviousPath{.local_credentials = local_credentials_.clone(),
                                                .remote_credentials = s.remote_credentials->clone(),
                                                .consent_expires = *c.consent_expires,
                                                .next_consent_check = c.next_consent_check,
                                                .last_sent = c.last_sent,
                                                .remote_address = remote_candidates_[v.remote].address,
                                                .stream = si,
                                                .local_candidate = v.checked_from,
                                                .component = c.id});
    }
  }
  // Consent checks of those paths stay theirs; every connectivity check ends.
  std::erase_if(checks_, [&](CheckTransaction& check) {
    // Connectivity checks carry pair ids of the check list that is about to be cleared, so none of
    // them may outlive it.
    if (!check.consent) return true;
    if (check.consent_kind == 0) {
      // A consent check of the current generation survives only if it ran on a path just saved:
      // same stream, component, local candidate and remote address. It is then marked 1, so that
      // its answer counts for the previous path. Checks already marked belong to an earlier
      // restart and stay.
      const bool kept = std::ranges::any_of(previous_paths_, [&](const IcePreviousPath& p) {
        return p.stream == check.stream && p.component == check.component && p.local_candidate == check.local &&
               same_address(p.remote_address, check.remote_address);
      });
      if (!kept) return true;
      check.consent_kind = 1;
    }
    return false;
  });
  // Must run before the credentials are moved from below. If the restart uses the announced
  // credentials, the held requests remain for set_remote_stream to replay; with different ones
  // they are dropped.
  if (announced_credentials_ && !same_credentials(*announced_credentials_, credentials)) stored_requests_.clear();
  announced_credentials_.reset();

  local_credentials_ = std::move(credentials);
  check_list_.clear();
  pair_reports_.clear();
  valid_list_.clear();
  remote_candidates_.clear();
  early_requests_.clear();
  current_pacing_ = config_.pacing;
  for (size_t si = 0; si < streams_.size(); ++si) {
    IceStream& s = streams_[si];
    s.remote_credentials.reset();
    s.checks_started = false;
    s.state = IceStreamState::Running;
    s.triggered.clear();
    s.fail_not_before.reset();
    rebuild_components(si);
  }
  completed_at_.reset();
  next_paced_send_.reset();
  return {};
}

// ---------------- Whose datagram ----------------

bool IceAgent::from_remote_source(const SocketAddress& address) const {
  // The far end's addresses from before a restart count too, as its media still comes from there
  // while the previous path is in use.
  return std::ranges::any_of(remote_candidates_,
                             [&](const IceRemoteCandidate& r) { return same_address(r.address, address); }) ||
         std::ranges::any_of(previous_paths_,
                             [&](const IcePreviousPath& p) { return same_address(p.remote_address, address); });
}

// Judges without changing any state. Responses are known by transaction id, requests by USERNAME,
// and indications and non-STUN bytes, which carry neither, by source address. No signature is
// verified here; a claim only decides who gets the datagram.
IceClaim IceAgent::stun_is_ours(const SocketAddress& source, std::span<const uint8_t> bytes) const {
  auto by_source = [&] { return from_remote_source(source) ? IceClaim::Ours : IceClaim::NotOurs; };
  if (!looks_like_stun(bytes)) return by_source();
  const auto message = nat::StunMessage::parse(bytes);
  // Bytes that have the look of STUN but do not parse, or that leave a tail after the message, are
  // not claimed even from a known source.
  if (!message || message->length() != bytes.size()) return IceClaim::NotOurs;
  switch (message->stun_class()) {
    case nat::StunClass::Indication: return by_source();
    case nat::StunClass::SuccessResponse:
    case nat::StunClass::ErrorResponse:
      // Answers to consent checks kept over a restart are found as well, because those checks
      // remain in checks_.
      return std::ranges::find(checks_, message->transaction_id(), &CheckTransaction::transaction_id) != checks_.end()
                 ? IceClaim::Ours
                 : IceClaim::NotOurs;
    case nat::StunClass::Request: break;
  }
  const auto username_bytes = message->username();
  if (!username_bytes) return IceClaim::NotOurs;
  const std::string_view username = text_of(*username_bytes);
  for (const auto& s : streams_)
    if (s.remote_credentials && username_is(username, local_credentials_.ufrag, s.remote_credentials->ufrag))
      return IceClaim::Ours;
  for (const auto& p : previous_paths_)
    if (username_is(username, p.local_credentials.ufrag, p.remote_credentials.ufrag)) return IceClaim::Ours;
  // The far end may start checks under the announced ufrag before its own new one is known here,
  // so only our half of the name can be compared.
  if (announced_credentials_ && username_starts(username, announced_credentials_->ufrag)) return IceClaim::Ours;
  return IceClaim::NotOurs;
}

// The relay is looked at before the plain source, since a datagram from the TURN server may wrap
// one from a peer. The wrapped part is then judged by the peer's address, not by the server's.
IceClaim IceAgent::claims_datagram(const SocketAddress& local, const SocketAddress& source,
                                   std::span<const uint8_t> bytes) const {
  const auto host = host_socket_at(local);
  if (!host) return IceClaim::NotOurs;
  for (const auto& r : relays_) {
    if (r.host != *host || !same_address(r.server, source)) continue;
    if (r.state == IceRelayState::Released || !r.handle.relay()) return IceClaim::NotOurs;
    const auto data = r.handle.relay()->claims(bytes);
    // From the relay's server but without peer data, such as an answer to a TURN request.
    if (!data) return IceClaim::RelayControl;
    // The range is checked before it is used to cut the span, so bad offsets cannot reach outside
    // the datagram.
    if (data->start > data->end || data->end > bytes.size()) return IceClaim::NotOurs;
    return stun_is_ours(data->peer, bytes.subspan(data->start, data->end - data->start));
  }
  for (const auto& g : gathering_)
    if (g.host == *host && same_address(g.server, source)) return IceClaim::Ours;
  return stun_is_ours(source, bytes);
}

// ---------------- Receiving ----------------

IceReceive IceAgent::receive(const SocketAddress& local, const SocketAddress& source, std::span<const uint8_t> bytes,
                             Instant now) {
  const auto host = host_socket_at(local);
  if (!host) return IceReceive{};
  for (size_t g = 0; g < gathering_.size(); ++g) {
    if (gathering_[g].host != *host || !same_address(gathering_[g].server, source)) continue;
    const auto outcome = gathering_[g].client.receive(bytes);
    // The binding client did not take the bytes as its answer, so they go on to the relays and
    // candidates below. The same address may also be a TURN server or a peer.
    if (outcome.kind == nat::BindingOutcome::Kind::Nothing) break;
    gathering_step(g, outcome, now);
    return IceReceive{.kind = IceReceive::Kind::Consumed};
  }
  for (size_t r = 0; r < relays_.size(); ++r) {
    if (relays_[r].host != *host || !same_address(relays_[r].server, source) || !relays_[r].handle.relay()) continue;
    // Relays over TCP or TLS get their input through receive_relay_stream or
    // receive_relay_datagram, never from a datagram on the host socket.
    if (relays_[r].handle.relay()->over_stream()) continue;
    // As in the other places that run a relay, the relay's transaction ids are topped up first,
    // since handling input may make it send a new request.
    feed_relay_ids(r);
    const auto received = relays_[r].handle.relay()->receive_datagram(bytes, now);
    return handle_relay_output(r, received, bytes, now);
  }
  for (size_t c = 0; c < local_candidates_.size(); ++c) {
    const auto& candidate = local_candidates_[c];
    // Only host candidates are matched, because a datagram for a server-reflexive address also
    // arrives on the host socket. Relayed candidates are reached through handle_relay_output.
    if (candidate.candidate_type == IceCandidateType::Host && same_address(candidate.address, local))
      return receive_on_candidate(c, source, bytes, 0, bytes.size(), now);
  }
  return IceReceive{};
}

// Shared by host sockets, relays and replayed requests. start and end mark the payload inside
// bytes, and a Data result hands back those same offsets, so media is not copied. For a relay they
// step over the TURN framing.
IceReceive IceAgent::receive_on_candidate(size_t candidate, const SocketAddress& source,
                                          std::span<const uint8_t> bytes, size_t start, size_t end, Instant now) {
  if (candidate >= local_candidates_.size() || start > end || end > bytes.size()) return IceReceive{};
  const auto payload = bytes.subspan(start, end - start);
  const IceReceive consumed{.kind = IceReceive::Kind::Consumed};
  if (!looks_like_stun(payload))
    return IceReceive{.kind = IceReceive::Kind::Data,
                      .stream = local_candidates_[candidate].stream,
                      .component = local_candidates_[candidate].component,
                      .start = start,
                      .end = end};
  const auto message = nat::StunMessage::parse(payload);
  // Damaged STUN is swallowed here and does not reach the media path as data.
  if (!message || message->length() != payload.size()) return consumed;
  switch (message->stun_class()) {
    case nat::StunClass::Request: {
      if (announced_credentials_) {
        const auto username = message->username();
        // A request under the announced credentials cannot be served before the restart, so it is
        // verified and held. If verification fails, it goes on to serve_request like any other.
        if (username && username_starts(text_of(*username), announced_credentials_->ufrag)) {
          const auto auth = nat::stun_authenticate_request(*message, announced_credentials_->ufrag_bytes(),
                                                           announced_credentials_->key);
          if (auth.kind == nat::StunAuthResult::Kind::Authenticated) {
            // A retransmission replaces the earlier copy, so one transaction takes one place and
            // its lifetime counts from the latest arrival.
            std::erase_if(stored_requests_, [&](const StoredRequest& r) {
              return r.transaction_id == message->transaction_id();
            });
            // When all 32 places are taken, the oldest request gives way to the newest.
            if (stored_requests_.size() >= kMaxStoredRequests) stored_requests_.erase(stored_requests_.begin());
            stored_requests_.push_back(StoredRequest{std::vector<uint8_t>(payload.begin(), payload.end()), now,
                                                     source, candidate, message->transaction_id()});
            return consumed;
          }
        }
      }
      if (message->method() == nat::stun_method::Binding) serve_request(candidate, source, *message, now);
      return consumed;
    }
    case nat::StunClass::Indication: return consumed;
    case nat::StunClass::SuccessResponse:
    case nat::StunClass::ErrorResponse:
      if (message->method() == nat::stun_method::Binding) check_answer(candidate, source, *message, now);
      return consumed;
  }
  return consumed;
}

IceReceive IceAgent::handle_relay_output(size_t relay, const nat::TurnReceived& received,
                                         std::span<const uint8_t> bytes, Instant now) {
  if (relay >= relays_.size()) return IceReceive{};
  switch (received.kind) {
    case nat::TurnReceived::Kind::Data:
      // A released relay carries no more media, so late data is reported as not ours.
      if (relays_[relay].state == IceRelayState::Released) return IceReceive{};
      // Whatever the relay queued while handling the input is collected before the peer's data is
      // passed on, as it is for the other kinds below.
      drain_relay(relay, now);
      if (const auto candidate = relays_[relay].relayed_candidate)
        return receive_on_candidate(*candidate, received.data.peer, bytes, received.data.start, received.data.end,
                                    now);
      return IceReceive{.kind = IceReceive::Kind::Consumed};
    case nat::TurnReceived::Kind::NotMine: return IceReceive{};
    case nat::TurnReceived::Kind::Icmp:
    case nat::TurnReceived::Kind::Consumed: break;
  }
  drain_relay(relay, now);
  return IceReceive{.kind = IceReceive::Kind::Consumed};
}

// Runs only once no announcement stands. Otherwise receive_on_candidate could put the requests
// straight back into the store.
void IceAgent::replay_stored_requests(Instant now) {
  if (announced_credentials_ || stored_requests_.empty()) return;
  // The list is moved out first, so the loop does not walk a member that the receiving code can
  // change.
  std::vector<StoredRequest> held = std::move(stored_requests_);
  stored_requests_.clear();
  for (const auto& r : held) {
    // A request that arrived at 10 s is dropped from 49.5 s on. If the sum overflows there is no
    // limit and the request is replayed.
    const auto until = r.arrived.checked_add(kStoredRequestLife);
    if (until && now >= *until) continue;
    receive_on_candidate(r.local_candidate, r.source, r.datagram, 0, r.datagram.size(), now);
  }
}

// ---------------- TURN over a connection ----------------

std::optional<size_t> IceAgent::find_stream_relay(const SocketAddress& local, const SocketAddress& server) const {
  const auto host = host_socket_at(local);
  if (!host) return std::nullopt;
  for (size_t r = 0; r < relays_.size(); ++r) {
    const IceRelay& relay = relays_[r];
    if (relay.host != *host || !same_address(relay.server, server) || !relay.handle.relay()) continue;
    if (!relay.handle.relay()->over_stream()) continue;
    // Passes over a relay that has settled without an allocation, so another relay to the same
    // server from the same socket can be found. One still allocating must match, as its answers
    // arrive over this connection.
    if (relay.handle.relay()->client_state() == nat::TurnClientState::Allocated ||
        relay.state == IceRelayState::Allocating)
      return r;
  }
  return std::nullopt;
}

bool IceAgent::append_relay_stream(const SocketAddress& local, const SocketAddress& server,
                                   std::span<const uint8_t> bytes) {
  const auto relay = find_stream_relay(local, server);
  if (!relay) return false;
  // Only appends, so no time is needed. The frames are taken out later by receive_relay_stream. A
  // closed client ignores the bytes, yet the call still returns true because the relay was found.
  relays_[*relay].handle.relay()->with_client(Instant{}, [&](nat::TurnClient& client) {
    if (client.state() != nat::TurnClientState::Closed) client.push_stream_bytes(bytes);
  });
  return true;
}

// An error means the framing of the connection is broken, nullopt that there is no relay or
// nothing to report yet, and a value is the outcome of one frame. For Data, the offsets in the
// result point into `frame`, which the caller must keep until the media is read.
std::expected<std::optional<IceReceive>, nat::TurnFramingError> IceAgent::receive_relay_stream(
    const SocketAddress& local, const SocketAddress& server, std::vector<uint8_t>& frame, Instant now) {
  frame.clear();
  const auto relay = find_stream_relay(local, server);
  if (!relay) return std::nullopt;
  feed_relay_ids(*relay);
  auto& shared = *relays_[*relay].handle.relay();
  auto next = shared.with_client(now, [&](nat::TurnClient& client) {
    auto result = client.receive_stream(now);
    // The frame lies in the client's own storage, so it is copied out while the client is held.
    // handle_relay_output then works on the copy.
    if (result && *result) frame.assign(client.stream_frame().begin(), client.stream_frame().end());
    return result;
  });
  if (!next) {
    // Output and state changes that the client made before the error still have to be collected.
    drain_relay(*relay, now);
    return std::unexpected(next.error());
  }
  if (!*next) return std::nullopt;
  return handle_relay_output(*relay, **next, frame, now);
}

IceReceive IceAgent::receive_relay_datagram(const SocketAddress& local, const SocketAddress& server,
                                            std::span<const uint8_t> bytes, Instant now) {
  const auto relay = find_stream_relay(local, server);
  if (!relay) return IceReceive{};
  feed_relay_ids(*relay);
  const auto received = relays_[*relay].handle.relay()->receive_datagram(bytes, now);
  return handle_relay_output(*relay, received, bytes, now);
}

// Tells the client its connection is gone, then drains the relay so that the agent takes up what
// follows from it.
void IceAgent::relay_stream_closed(const SocketAddress& local, const SocketAddress& server, Instant now) {
  const auto relay = find_stream_relay(local, server);
  if (!relay) return;
  relays_[*relay].handle.relay()->with_client(now, [&](nat::TurnClient& client) {
    if (client.over_stream()) client.connection_lost();
  });
  drain_relay(*relay, now);
}

// ---------------- The path of a component ----------------

std::optional<IceAgent::Path> IceAgent::path_of(size_t stream, uint16_t component) const {
  if (stream >= streams_.size() || streams_[stream].state == IceStreamState::Failed) return std::nullopt;
  const IceComponent* c = streams_[stream].component(component);
  if (c != nullptr && c->selected && *c->selected < valid_list_.size()) {
    // Lost consent ends sending outright. Falling through to another pair would go round the far
    // end's withdrawn consent.
    if (c->consent_expires && c->consent_lost) return std::nullopt;
    const ValidPair& v = valid_list_[*c->selected];
    return Path{v.checked_from, remote_candidates_[v.remote].address};
  }
  // Searched even when the component no longer exists, as set_remote_stream may have trimmed it
  // after the restart. An ended path yields no path at all.
  for (const auto& p : previous_paths_) {
    if (p.stream != stream || p.component != component) continue;
    if (p.ended) return std::nullopt;
    return Path{p.local_candidate, p.remote_address};
  }
  if (c == nullptr) return std::nullopt;
  const ValidPair* best = best_valid_pair(stream, component);
  if (best == nullptr) return std::nullopt;
  return Path{best->checked_from, remote_candidates_[best->remote].address};
}

std::optional<IceSendPath> IceAgent::send_path(size_t stream, uint16_t component) const {
  const auto path = path_of(stream, component);
  if (!path || path->local >= local_candidates_.size()) return std::nullopt;
  const IceLocalCandidate& local = local_candidates_[path->local];
  if (local.relay) {
    if (*local.relay >= relays_.size() || !relays_[*local.relay].handle.relay()) return std::nullopt;
    const IceRelay& relay = relays_[*local.relay];
    // Through a relay, the datagram physically goes to the TURN server; the peer's address travels
    // inside the wrapping.
    return IceSendPath{local.socket, relay.server, relay.handle.relay()->over_stream()};
  }
  return IceSendPath{local.socket, path->remote, false};
}

// Makes the same choice as send_path but also builds the bytes. Without a relay the payload is
// appended to `out`, leaving what it already held. When no path exists or the relay refuses to
// wrap, nullopt is returned and last_sent is not touched.
std::optional<IceSendPath> IceAgent::wrap_for_path(size_t stream, uint16_t component, std::span<const uint8_t> payload,
                                                   std::vector<uint8_t>& out, Instant now) {
  const auto path = path_of(stream, component);
  if (!path || path->local >= local_candidates_.size()) return std::nullopt;
  const IceLocalCandidate& local = local_candidates_[path->local];
  IceSendPath sent{local.socket, path->remote, false};
  if (local.relay) {
    const size_t relay = *local.relay;
    if (relay >= relays_.size() || !relays_[relay].handle.relay()) return std::nullopt;
    feed_relay_ids(relay);
    auto& shared = *relays_[relay].handle.relay();
    if (!shared.wrap(path->remote, payload, out)) return std::nullopt;
    sent.destination = relays_[relay].server;
    sent.over_stream = shared.over_stream();
  } else {
    out.insert(out.end(), payload.begin(), payload.end());
  }
  // The index is in range here, since path_of returns nothing for an unknown stream.
  IceComponent* c = streams_[stream].component(component);
  // The time of sending is noted on the selected pair's component when its consent is running, and
  // otherwise on a previous path of the component, if there is one.
  if (c != nullptr && c->selected && c->consent_expires) {
    c->last_sent = now;
  } else {
    for (auto& p : previous_paths_)
      if (p.stream == stream && p.component == component) p.last_sent = now;
  }
  return sent;
}

}  // namespace tavrin::ice
