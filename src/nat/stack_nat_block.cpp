/*
 * Joins a NAT prober and a set of TURN relays to the queues the application polls. Calls that can
 * make either one produce datagrams mostly end in flush_outgoing, which sorts the results into
 * signalling requests, media requests and relay traffic. A media socket's TURN connection over a
 * stream passes through sets: waiting once map asks for it, open after turn_connected, and also
 * kept when the socket is forgotten while no relay is held for it. Relays exist only beside a
 * prober, so without STUN servers the services refuse or do nothing. Signalling sockets live in
 * their own table, and the media calls leave them alone.
 */
#include "nat/stack_nat_block.hpp"

#include <algorithm>

#include "nat/turn_error.hpp"
#include "util/text.hpp"

namespace tavrin::nat {

namespace {

template <typename T>
std::optional<T> pop_front(std::deque<T>& queue) {
  if (queue.empty()) return std::nullopt;
  T item = std::move(queue.front());
  queue.pop_front();
  return item;
}

NatRefusal refusal(uint32_t status, std::string text) { return NatRefusal{status, std::move(text)}; }

NatRefusal no_stun() { return refusal(9, kNoStunText); }

}  // namespace

// A TURN server passed without STUN servers is ignored: the block returns before relays_ is set.
// The prober is built before the relays' seed is drawn, so swapping the two would change what a
// given rng state yields. The main socket comes last because tracking it needs the prober.
std::unique_ptr<StackNatBlock> StackNatBlock::install(std::optional<NatStunServers> stun,
                                                      std::optional<NatTurnServer> turn,
                                                      sip::TransportProtocol main_protocol,
                                                      const util::SocketAddress& bind_address,
                                                      endpoint::SeededRng& rng, util::Instant now) {
  // The constructor is private, which std::make_unique could not reach.
  std::unique_ptr<StackNatBlock> block(new StackNatBlock());
  if (!stun) return block;
  block->prober_.emplace(stun->server, rng);
  for (const util::SocketAddress& fallback : stun->fallbacks) block->prober_->push_server_if_new(fallback);
  if (turn) {
    const endpoint::SeededRng::Block seed = rng.next_block();
    block->turn_transport_ = turn->transport;
    block->relays_.emplace(turn->server, std::move(turn->username), turn->password.view(),
                           turn->transport != sip::TransportProtocol::Udp,
                           std::span<const uint8_t, endpoint::SeededRng::kSeedSize>(seed.data(), seed.size()));
  }
  block->track_signalling_socket(0, main_protocol, bind_address, now);
  return block;
}

// --- Mapping media sockets ---

std::optional<NatRefusal> StackNatBlock::map(const util::SocketAddress& socket, util::Instant now) {
  if (!prober_) return no_stun();
  // A media service must not touch a signalling socket: forgetting it later would end a mapping
  // that belongs to a bound transport.
  if (signalling_sockets_.contains(socket)) {
    return refusal(1, util::format("{} is a signalling socket of this stack's, and is already kept mapped for as long "
                                   "as it is bound",
                                   {socket.to_string()}));
  }
  // Mapping a socket again leaves its prober entry as it is, so a repeated call goes on to the
  // relay part alone.
  if (prober_->entry(socket) == nullptr) prober_->add_socket(socket, true, now);
  if (relays_) {
    // Over UDP, or on a stream already open, allocation can start at once. Otherwise the
    // application must connect first. On a TCP stack the first map inserts the socket and queues a
    // state-1 note; a second map before turn_connected finds it in the set and queues nothing
    // more.
    if (turn_transport_ == sip::TransportProtocol::Udp || stream_open_.contains(socket)) {
      relays_->start_allocation(socket, now);
    } else if (stream_waiting_.insert(socket).second) {
      stream_notes_.push_back({1, socket});
    }
  }
  flush_outgoing();
  return std::nullopt;
}

std::optional<NatRefusal> StackNatBlock::unmap_media(const util::SocketAddress& socket, util::Instant now) {
  if (!prober_) return no_stun();
  if (signalling_sockets_.contains(socket)) {
    return refusal(1, util::format("{} is a signalling socket of this stack's, and is kept mapped for as long as it "
                                   "is bound",
                                   {socket.to_string()}));
  }
  forget_media(socket, true, now);
  return std::nullopt;
}

// The same work as unmap_media, but a signalling socket or a missing prober is passed over
// silently instead of giving a refusal.
void StackNatBlock::unmap(const util::SocketAddress& socket, util::Instant now) {
  if (!prober_ || signalling_sockets_.contains(socket)) return;
  forget_media(socket, true, now);
}

// Passes false so that relay traffic already queued for the socket still goes out, since a relay
// handed to the call goes on using the same socket.
void StackNatBlock::track_socket(const util::SocketAddress& socket, util::Instant now) {
  if (!prober_ || signalling_sockets_.contains(socket)) return;
  forget_media(socket, false, now);
}

void StackNatBlock::forget_media(const util::SocketAddress& socket, bool drop_relays_out, util::Instant now) {
  // Asked before forget_socket, because the test depends on the prober still having its entry for
  // the socket.
  if (drop_relays_out && prober_->entry(socket) != nullptr) drop_relay_out(socket);
  prober_->forget_socket(socket);
  // The source set tells whether a request is queued at all, which saves searching the queue for
  // most sockets.
  if (media_stun_sources_.erase(socket) != 0) {
    std::erase_if(media_stun_, [&](const MediaStunItem& item) { return item.source == socket; });
  }
  if (relays_) {
    // Read before forget_socket, which may change the answer; the choice below needs the state
    // from before.
    const bool held = relays_->holds_relay(socket);
    relays_->forget_socket(socket, now);
    // The connection was asked for but never reported open, so a state-2 note tells the
    // application it is no longer wanted.
    if (stream_waiting_.erase(socket) != 0) {
      stream_notes_.push_back({2, socket});
    } else if (stream_open_.contains(socket)) {
      if (held) {
        stream_open_.erase(socket);
        stream_notes_.push_back({2, socket});
      } else {
        // No relay is held here although the stream is open, as when a call has taken the relay.
        // The socket stays in stream_open_ and is listed by relay_sockets until remove_relay,
        // stream_lost or turn_closed takes it out.
        stream_kept_.insert(socket);
      }
    }
  }
  // Runs after the old relay traffic was dropped, so whatever the relays queue while forgetting
  // the socket is still sent.
  flush_outgoing();
}

void StackNatBlock::drop_relay_out(const util::SocketAddress& socket) {
  // This queue also holds what push_relay_out added, so a call's datagrams from the same socket go
  // too.
  std::erase_if(relay_out_, [&](const MediaStunItem& item) { return item.source == socket; });
}

// --- Signalling sockets ---

void StackNatBlock::untrack_signalling(const util::SocketAddress& socket) {
  // Callers must have checked prober_, and must not pass a reference to a key of this table: the
  // erase would destroy it before the next two lines use it.
  signalling_sockets_.erase(socket);
  prober_->forget_socket(socket);
  std::erase_if(signalling_transmit_, [&](const SignallingStun& item) { return item.source == socket; });
}

void StackNatBlock::track_signalling_socket(uint32_t transport, sip::TransportProtocol protocol,
                                            const util::SocketAddress& socket, util::Instant now) {
  if (!prober_) return;
  // Collected first, because untrack_signalling erases from the table being walked. Afterwards the
  // transport has no address but `socket`: if transport 0 moves from X to Y, X is untracked here.
  std::vector<util::SocketAddress> moved;
  for (const auto& [address, number] : signalling_sockets_) {
    if (number == transport && !(address == socket)) moved.push_back(address);
  }
  for (const util::SocketAddress& address : moved) untrack_signalling(address);
  auto found = signalling_sockets_.find(socket);
  if (protocol != sip::TransportProtocol::Udp) {
    // Drops the entry just when it is this transport's own. If transport 0 is UDP on an address
    // and transport 1 binds TCP on the same one, the UDP mapping stays.
    if (found != signalling_sockets_.end() && found->second == transport) untrack_signalling(socket);
    return;
  }
  if (found != signalling_sockets_.end() && found->second == transport) {
    // The same transport on the same address was bound again, so the existing entry is renewed
    // instead of added.
    prober_->rebind(socket, now);
  } else {
    // Also reached when the address is listed under another transport number, which is
    // overwritten.
    signalling_sockets_[socket] = transport;
    prober_->add_socket(socket, false, now);
  }
  flush_outgoing();
}

void StackNatBlock::forget_signalling_transport(uint32_t transport) {
  if (!prober_) return;
  // Copies of the addresses, for the same reason as in track_signalling_socket.
  std::vector<util::SocketAddress> gone;
  for (const auto& [address, number] : signalling_sockets_) {
    if (number == transport) gone.push_back(address);
  }
  for (const util::SocketAddress& address : gone) untrack_signalling(address);
}

std::vector<SignallingMapping> StackNatBlock::signalling_mappings() const {
  std::vector<SignallingMapping> mappings;
  if (!prober_) return mappings;
  for (const auto& [socket, transport] : signalling_sockets_) {
    // Sockets without a known public address are left out, so the result can be shorter than the
    // table.
    if (std::optional<util::SocketAddress> mapped = prober_->mapped_address(socket)) {
      mappings.push_back({transport, socket, *mapped});
    }
  }
  return mappings;
}

// --- The STUN server list ---

void StackNatBlock::replace_stun_servers(const NatStunServers& servers, util::Instant now) {
  if (!prober_) return;
  // The queues are emptied before the prober gets its new list; done afterwards, this could
  // discard the new requests. media_stun_sources_ must be cleared together with media_stun_, whose
  // sources it mirrors. Relay traffic is left queued.
  signalling_transmit_.clear();
  media_stun_.clear();
  media_stun_sources_.clear();
  prober_->replace_servers(servers.server, servers.fallbacks, now);
  flush_outgoing();
}

// --- Received datagrams ---

bool StackNatBlock::receive_datagram(const util::SocketAddress& socket, const util::SocketAddress& source,
                                     std::span<const uint8_t> bytes, util::Instant now) {
  if (!prober_) return false;
  // The prober sees a datagram only if the relays did not take it. One that neither takes changes
  // no queue here and is left to the caller.
  bool taken = relays_ && relays_->receive_datagram(socket, source, bytes, now);
  if (!taken) taken = prober_->receive_datagram(socket, source, bytes, now);
  if (taken) flush_outgoing();
  return taken;
}

// --- Connections to the TURN server ---

std::optional<NatRefusal> StackNatBlock::turn_connected(const util::SocketAddress& socket, util::Instant now) {
  if (!prober_) return no_stun();
  // Erasing doubles as the check, so a second report for the same connection is refused.
  if (stream_waiting_.erase(socket) == 0) {
    return refusal(1, util::format("no connection to the TURN server was asked for {}: TAVRIN_EVENT_KIND_TURN_STREAM "
                                   "says which, and only on a stack whose turn_transport is TCP or TLS",
                                   {socket.to_string()}));
  }
  stream_open_.insert(socket);
  if (relays_) relays_->start_allocation(socket, now);
  flush_outgoing();
  return std::nullopt;
}

std::optional<NatRefusal> StackNatBlock::check_stream_open(const util::SocketAddress& socket) const {
  if (!prober_) return no_stun();
  if (!stream_open_.contains(socket)) {
    return refusal(1, util::format("{} has no open connection to the TURN server: none was asked for, it was never "
                                   "said to be connected, or it has closed",
                                   {socket.to_string()}));
  }
  return std::nullopt;
}

StreamBytesTaken StackNatBlock::turn_receive(const util::SocketAddress& socket, std::span<const uint8_t> bytes,
                                             util::Instant now, TurnFramingError& framing_error) {
  // framing_error is written only when the result is Framing; the other results leave the caller's
  // value alone.
  if (!relays_ || !relays_->holds_relay(socket)) {
    flush_outgoing();
    return StreamBytesTaken::NotOurs;
  }
  std::optional<TurnFramingError> failed = relays_->receive_stream_bytes(socket, bytes, now);
  flush_outgoing();
  if (!failed) return StreamBytesTaken::Taken;
  framing_error = *failed;
  // The stream's framing is lost, so the socket leaves the open set and check_stream_open refuses
  // it from then on.
  stream_lost(socket);
  return StreamBytesTaken::Framing;
}

void StackNatBlock::stream_lost(const util::SocketAddress& socket) {
  // Unlike remove_relay, this queues no stream notice.
  stream_open_.erase(socket);
  stream_kept_.erase(socket);
}

bool StackNatBlock::turn_closed(const util::SocketAddress& socket, util::Instant now) {
  // The connection ended before it was ever reported open. pop_closed_relay_connection will report
  // it, and there is no relay or call to tell.
  if (stream_waiting_.erase(socket) != 0) {
    stream_refused_.push_back(socket);
    return false;
  }
  stream_kept_.erase(socket);
  if (stream_open_.erase(socket) == 0) return false;
  if (relays_) relays_->on_stream_closed_for_socket(socket, now);
  // What was still queued for the closed connection can no longer be delivered over it.
  drop_relay_out(socket);
  return true;
}

// --- Relays lent to calls ---

std::optional<engine::RelayHandOver> StackNatBlock::hand_over_relay(const util::SocketAddress& socket) {
  if (!relays_) return std::nullopt;
  return relays_->hand_over(socket);
}

void StackNatBlock::take_back_relay(engine::RelayHandOver relay, util::Instant now) {
  if (!relays_) return;
  relays_->take_back(std::move(relay), now);
  flush_outgoing();
}

// --- Queues ---

void StackNatBlock::flush_outgoing() {
  if (prober_) {
    while (std::optional<engine::ProberDatagram> datagram = prober_->pop_outgoing()) {
      // The table decides the queue: a datagram whose source is a bound signalling socket carries
      // that socket's transport number, and the rest count as media.
      auto signalling = signalling_sockets_.find(datagram->source);
      if (signalling != signalling_sockets_.end()) {
        signalling_transmit_.push_back(
            {std::make_shared<const std::string>(datagram->bytes.begin(), datagram->bytes.end()), datagram->source,
             datagram->destination, signalling->second});
        continue;
      }
      // A socket's newer request replaces its waiting one; only then is the
      // queue searched.
      if (!media_stun_sources_.insert(datagram->source).second) {
        std::erase_if(media_stun_, [&](const MediaStunItem& item) { return item.source == datagram->source; });
      }
      // The newer request joins at the back. With A1 and B1 queued, A2 removes A1 and leaves B1,
      // A2.
      media_stun_.push_back({std::move(datagram->bytes), datagram->source, datagram->destination, false});
    }
  }
  if (relays_) {
    while (std::optional<engine::RelayTransmit> transmit = relays_->pop_transmit()) {
      // Relay datagrams are not replaced by newer ones; they all stay, in order.
      relay_out_.push_back(
          {std::move(transmit->payload), transmit->source, transmit->destination, transmit->over_stream});
    }
  }
}

std::optional<SignallingStun> StackNatBlock::pop_signalling_stun() { return pop_front(signalling_transmit_); }

const SignallingStun* StackNatBlock::front_signalling_stun() const {
  return signalling_transmit_.empty() ? nullptr : &signalling_transmit_.front();
}

const MediaStunItem* StackNatBlock::front_media_stun() const {
  // pop_media_stun makes the same choice again, so nothing may flush between the two calls: with
  // only relay traffic queued, a Binding request arriving in between would be popped in place of
  // the item looked at.
  if (!media_stun_.empty()) return &media_stun_.front();
  if (!relay_out_.empty()) return &relay_out_.front();
  return nullptr;
}

void StackNatBlock::pop_media_stun() {
  if (!media_stun_.empty()) {
    // Must come before the pop, as it reads the source from the front item.
    media_stun_sources_.erase(media_stun_.front().source);
    media_stun_.pop_front();
  } else if (!relay_out_.empty()) {
    relay_out_.pop_front();
  }
}

void StackNatBlock::push_relay_out(MediaStunItem item) { relay_out_.push_back(std::move(item)); }

// --- The poll's side ---

void StackNatBlock::handle_timeouts(util::Instant now) {
  if (prober_) prober_->handle_timeouts(now);
  if (relays_) relays_->handle_timeouts(now);
  flush_outgoing();
}

std::optional<ProberEvent> StackNatBlock::pop_prober_event() {
  return prober_ ? prober_->pop_event() : std::nullopt;
}

std::optional<uint32_t> StackNatBlock::signalling_transport(const util::SocketAddress& socket) const {
  auto found = signalling_sockets_.find(socket);
  if (found == signalling_sockets_.end()) return std::nullopt;
  return found->second;
}

std::optional<util::SocketAddress> StackNatBlock::pop_closed_relay_connection() { return pop_front(stream_refused_); }

std::optional<RelayOutcome> StackNatBlock::pop_relay_outcome() {
  return relays_ ? relays_->pop_event() : std::nullopt;
}

std::vector<util::SocketAddress> StackNatBlock::relay_sockets() const {
  // A copy, so a caller can call remove_relay while walking the result. It lists the kept streams,
  // not the sockets whose relays the block itself holds.
  return {stream_kept_.begin(), stream_kept_.end()};
}

void StackNatBlock::remove_relay(const util::SocketAddress& socket) {
  stream_kept_.erase(socket);
  // The state-2 note is queued only if the stream was still open, so a repeated call adds none.
  if (stream_open_.erase(socket) != 0) stream_notes_.push_back({2, socket});
}

std::optional<TurnStreamNotice> StackNatBlock::pop_turn_stream_notice() {
  std::optional<Note> note = pop_front(stream_notes_);
  if (!note || !relays_) return std::nullopt;
  // The server address is filled in when the notice is popped; the notes store just state and
  // socket.
  return TurnStreamNotice{note->state, note->socket, relays_->server()};
}

uint32_t StackNatBlock::turn_protocol() const {
  if (!relays_) return 0;
  switch (turn_transport_) {
    case sip::TransportProtocol::Tcp: return 2;
    case sip::TransportProtocol::Tls: return 3;
    default: return 1;
  }
}

std::optional<util::Instant> StackNatBlock::earliest_deadline() const {
  return util::earlier(prober_ ? prober_->earliest_deadline() : std::nullopt,
                       relays_ ? relays_->earliest_deadline() : std::nullopt);
}

NatStatus StackNatBlock::status(const util::SocketAddress& socket) const {
  // The defaults stand for a block without a prober: mapping 3, relay state 2. An IPv4-mapped
  // socket holding a relay over TCP ends with mapping 0, relay state 1 and protocol 2.
  NatStatus status;
  if (!prober_) return status;
  if (std::optional<MappingState> state = prober_->mapping_state(socket)) {
    switch (state->kind) {
      case MappingState::Kind::Mapped:
        status.mapping = state->public_address.ip.family() == util::IpAddress::Family::V4 ? 0 : 1;
        status.public_address = state->public_address;
        break;
      case MappingState::Kind::Unanswered: status.mapping = 2; break;
      case MappingState::Kind::Waiting: status.mapping = 4; break;
    }
  }
  if (relays_) {
    // A socket waiting for its stream has had no allocation started yet, so stream_waiting_ is
    // checked as well to report it as still being set up.
    if (stream_waiting_.contains(socket) || relays_->relay_waiting(socket)) {
      status.relay_state = 3;
    } else {
      status.relay_state = relays_->holds_relay(socket) ? 1 : 0;
    }
    status.relay_protocol = turn_protocol();
  }
  return status;
}

std::optional<MappingState> StackNatBlock::mapping_state(const util::SocketAddress& socket) const {
  return prober_ ? prober_->mapping_state(socket) : std::nullopt;
}

bool StackNatBlock::turn_stream_waiting(const util::SocketAddress& socket) const {
  return stream_waiting_.contains(socket);
}

bool StackNatBlock::relay_waiting(const util::SocketAddress& socket) const {
  return relays_ && relays_->relay_waiting(socket);
}

}  // namespace tavrin::nat
