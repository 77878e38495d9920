// The stack's TURN allocations per media socket: starting, feeding, timers,
// keep-alives, hand-over to calls and back, and release.
#include "engine/nat/stack_relays.hpp"

#include <algorithm>
#include <utility>

#include "nat/stun_message.hpp"
#include "nat/stun_writer.hpp"

namespace tavrin::engine {

namespace {

using nat::TurnClientState;

// Each tracked socket has a TURN client, live in relays_ or parked in releasing_ when it was
// forgotten before its Allocate was answered. Input and timers first refill the client's
// transaction ids, then step it; for live relays drain then moves its messages and events into the
// shared queues. Each map has its own deadline index, which must be refreshed after a client is
// stepped, moved or erased. A call borrows an allocated client through hand_over, which removes it
// from here, and take_back either adopts it again or releases it.
bool same_family(const util::SocketAddress& a, const util::SocketAddress& b) { return a.ip.family() == b.ip.family(); }

// Matches Binding of any class, so requests and indications are turned away from the relays as
// well as answers.
bool is_binding_message(std::span<const uint8_t> bytes) {
  const auto message = nat::StunMessage::parse_exact(bytes);
  return message && message->method() == nat::stun_method::Binding;
}

// Every message the client queued, dropped.
void discard_transmits(nat::TurnClient& client) {
  while (client.pop_transmit()) {
  }
}

}  // namespace

// An id is 12 bytes, so offsets 0 and 12 cut two separate ids from one block. The caller must keep
// offset plus 12 within the block.
nat::StunTransactionId transaction_id_from(const endpoint::SeededRng::Block& block, size_t offset) {
  nat::StunTransactionId id{};
  std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(offset), id.size(), id.begin());
  return id;
}

StackRelays::StackRelays(const util::SocketAddress& server, std::string username, std::span<const uint8_t> password,
                         bool over_stream, std::span<const uint8_t, endpoint::SeededRng::kSeedSize> seed)
    : username_(std::move(username)),
      password_(password),
      server_(server),
      rng_(seed, false),
      over_stream_(over_stream) {}

nat::TurnClient StackRelays::new_client() const {
  nat::TurnClientConfig config;
  // Each client gets its own copy of the password, as this object needs it again for the next
  // socket.
  config.credentials = nat::TurnCredentials{username_, password_.clone()};
  config.rto = util::Duration::from_millis(500);
  // Equals the time a datagram request takes to fail: seven sends at 0, 0.5, 1.5, 3.5, 7.5, 15.5
  // and 31.5 s, then 16 x 0.5 = 8 s of waiting, 39.5 s in all.
  config.stream_timeout = util::Duration::from_millis(39'500);
  config.rc = 7;
  config.rm = 16;
  config.fingerprint = true;
  config.over_stream = over_stream_;
  return nat::TurnClient(std::move(config));
}

// Clients draw no ids themselves, so this runs before steps that may make them send. A block
// serves two ids: for three wanted, two blocks are drawn and the second half of the last is left
// unused.
void StackRelays::fill_pool(nat::TurnClient& client) {
  size_t wanted = client.transaction_ids_wanted();
  while (wanted > 0) {
    const endpoint::SeededRng::Block block = rng_.next_block();
    client.supply_transaction_id(transaction_id_from(block, 0));
    --wanted;
    if (wanted > 0) {
      client.supply_transaction_id(transaction_id_from(block, 12));
      --wanted;
    }
  }
}

void StackRelays::push_event(nat::RelayOutcome event) {
  // The oldest outcome gives way once the limit is reached.
  if (events_.size() >= kRelayEventLimit) events_.pop_front();
  events_.push_back(std::move(event));
}

void StackRelays::send(std::vector<uint8_t> payload, const util::SocketAddress& socket) {
  // Addresses the configured server over the configured transport, so it does not suit a client
  // that was made for another one.
  outgoing_.push_back(RelayTransmit{std::move(payload), socket, server_, over_stream_});
}

void StackRelays::reindex(const util::SocketAddress& socket) {
  const auto found = relays_.find(socket);
  if (found == relays_.end()) {
    relay_deadlines_.erase(socket);
    return;
  }
  // One index entry covers both the client's timer and the keep-alive; handle_timeouts works out
  // which of them is due.
  relay_deadlines_.set(socket, util::earlier(found->second.client.next_deadline(), found->second.keepalive_at));
}

void StackRelays::reindex_parked(const util::SocketAddress& socket) {
  const auto found = releasing_.find(socket);
  // Parked clients have no keep-alive, and a socket no longer parked is taken out of the index.
  parked_deadlines_.set(socket, found == releasing_.end() ? std::nullopt : found->second.next_deadline());
}

// Call after stepping a live client. It may erase the entry, so callers must not use the iterator
// or references into it afterwards.
void StackRelays::drain(RelayMap::iterator entry, util::Instant now) {
  // Copied because the key is still needed after the entry may have been erased.
  const util::SocketAddress socket = entry->first;
  Relay& relay = entry->second;
  while (auto message = relay.client.pop_transmit()) send(std::move(*message), socket);
  // Held back until the queue is empty, since erasing the relay destroys the client whose events
  // are being read.
  std::optional<nat::TurnError> failure;
  while (auto event = relay.client.pop_event()) {
    if (const auto* allocated = std::get_if<nat::turn_events::Allocated>(&*event)) {
      relay.keepalive_at = now.saturating_add(kRelayKeepalive);
      // Over a stream the mapped address is that of the TCP connection and says nothing about the
      // socket's datagrams, so it is withheld.
      push_event(nat::RelayAllocated{socket, allocated->relayed,
                                     over_stream_ ? std::nullopt : allocated->mapped});
    } else if (const auto* failed = std::get_if<nat::turn_events::Failed>(&*event)) {
      failure = failed->error;
    }
  }
  if (failure) {
    relays_.erase(entry);
    push_event(nat::RelayFailed{socket, std::move(*failure)});
  }
  reindex(socket);
}

void StackRelays::start_allocation(const util::SocketAddress& socket, util::Instant now) {
  // Starting twice is harmless: the running or finished allocation stays and no event is raised.
  if (relays_.count(socket) != 0) return;
  if (const auto parked = releasing_.find(socket); parked != releasing_.end()) {
    // The parked Allocate goes on as the socket's relay.
    nat::TurnClient client = std::move(parked->second);
    releasing_.erase(parked);
    reindex_parked(socket);
    // No keep-alive yet; drain sets it when the Allocated event arrives.
    relays_.emplace(socket, Relay{std::move(client), std::nullopt});
    reindex(socket);
    return;
  }
  if (!same_family(socket, server_)) {
    push_event(nat::RelayFailed{socket, nat::turn_error(nat::TurnErrorKind::FamilyNotSupported)});
    return;
  }
  nat::TurnClient client = new_client();
  // The Allocate needs a transaction id, so the pool is filled before it.
  fill_pool(client);
  // On refusal the client is dropped without being stored, so the socket can be started again.
  if (!client.allocate(now)) {
    push_event(nat::RelayFailed{socket, nat::turn_error(nat::TurnErrorKind::RequestTooLarge)});
    return;
  }
  const auto entry = relays_.emplace(socket, Relay{std::move(client), std::nullopt}).first;
  drain(entry, now);
}

bool StackRelays::receive_datagram(const util::SocketAddress& socket, const util::SocketAddress& from,
                                   std::span<const uint8_t> bytes, util::Instant now) {
  // Over a stream the server's messages arrive through receive_stream_bytes, so no datagram is
  // taken here.
  if (from != server_ || over_stream_) return false;
  // Binding answers are the prober's, even from the TURN server.
  if (is_binding_message(bytes)) return false;
  if (const auto entry = relays_.find(socket); entry != relays_.end()) {
    fill_pool(entry->second.client);
    // The client has been stepped even when it declines the message, so the index is refreshed
    // before the datagram is handed back.
    if (entry->second.client.receive(bytes, now).kind == nat::TurnReceived::Kind::NotMine) {
      reindex(socket);
      return false;
    }
    drain(entry, now);
    return true;
  }
  if (const auto parked = releasing_.find(socket); parked != releasing_.end()) {
    fill_pool(parked->second);
    if (parked->second.receive(bytes, now).kind == nat::TurnReceived::Kind::NotMine) {
      reindex_parked(socket);
      return false;
    }
    finish_parked(parked, now);
    return true;
  }
  return false;
}

std::optional<nat::TurnFramingError> StackRelays::receive_stream_bytes(const util::SocketAddress& socket,
                                                                       std::span<const uint8_t> bytes,
                                                                       util::Instant now) {
  if (!over_stream_) return std::nullopt;
  if (auto entry = relays_.find(socket); entry != relays_.end()) {
    entry->second.client.push_stream_bytes(bytes);
    // One read may hold several frames, so the loop goes on until no whole frame is left, filling
    // the id pool again each time.
    while (true) {
      fill_pool(entry->second.client);
      const auto frame = entry->second.client.receive_stream(now);
      // Runs before the result is checked, so that messages and events are collected on a framing
      // error too.
      drain(entry, now);
      if (!frame) return frame.error();
      // Looked up again because drain erases the relay when the client has failed.
      entry = relays_.find(socket);
      if (!*frame || entry == relays_.end()) return std::nullopt;
    }
  }
  if (auto parked = releasing_.find(socket); parked != releasing_.end()) {
    parked->second.push_stream_bytes(bytes);
    while (true) {
      fill_pool(parked->second);
      const auto frame = parked->second.receive_stream(now);
      if (!frame) {
        // After a framing error the parked Allocate's answer can no longer be read, so the client
        // is dropped.
        releasing_.erase(parked);
        reindex_parked(socket);
        return frame.error();
      }
      if (!*frame) break;
      if ((*frame)->kind != nat::TurnReceived::Kind::NotMine) {
        // The first frame the client accepts ends the parking. The entry is gone after this call,
        // hence the return.
        finish_parked(parked, now);
        return std::nullopt;
      }
    }
    reindex_parked(socket);
  }
  return std::nullopt;
}

// The answer to a parked Allocate has come. If it granted a relay, the relay is released at once;
// otherwise the client is simply dropped. The release is sent once, as no client remains to repeat
// it.
void StackRelays::finish_parked(ParkedMap::iterator entry, util::Instant now) {
  const util::SocketAddress socket = entry->first;
  nat::TurnClient client = std::move(entry->second);
  releasing_.erase(entry);
  reindex_parked(socket);
  // Must come before release: it throws away follow-ups that would pursue the unwanted allocation,
  // and afterwards it would throw away the release itself.
  discard_transmits(client);
  if (client.state() == TurnClientState::Allocated && client.release(now)) {
    while (auto message = client.pop_transmit()) send(std::move(*message), socket);
  }
}

void StackRelays::on_stream_closed_for_socket(const util::SocketAddress& socket, util::Instant now) {
  if (!over_stream_) return;
  // With the connection gone nothing can be released over it, so a parked client just goes.
  if (releasing_.erase(socket) != 0) reindex_parked(socket);
  if (const auto entry = relays_.find(socket); entry != relays_.end()) {
    entry->second.client.stream_closed();
    drain(entry, now);
  }
}

void StackRelays::handle_timeouts(util::Instant now) {
  for (const util::SocketAddress& socket : relay_deadlines_.due(now)) {
    const auto entry = relays_.find(socket);
    if (entry == relays_.end()) continue;
    Relay& relay = entry->second;
    fill_pool(relay.client);
    // The socket may be due for its keep-alive alone, so the client's own deadline is checked
    // first.
    if (const auto deadline = relay.client.next_deadline(); deadline && *deadline <= now) {
      relay.client.handle_timeout(now);
    }
    if (relay.keepalive_at && *relay.keepalive_at <= now) {
      // Counted from now rather than from the missed time, so a late timer sends one keep-alive
      // and not a burst.
      relay.keepalive_at = now.saturating_add(kRelayKeepalive);
      // An indication gets no answer, so it refreshes the NAT's binding without a transaction to
      // track.
      nat::StunWriter indication(nat::StunClass::Indication, nat::stun_method::Binding,
                                 transaction_id_from(rng_.next_block(), 0));
      if (indication.add_fingerprint()) send(std::move(indication).take(), socket);
    }
    drain(entry, now);
  }
  for (const util::SocketAddress& socket : parked_deadlines_.due(now)) {
    const auto entry = releasing_.find(socket);
    if (entry == releasing_.end()) continue;
    nat::TurnClient& client = entry->second;
    // A parked client never retransmits: what its timer queued is dropped.
    client.handle_timeout(now);
    discard_transmits(client);
    bool failed = false;
    while (auto event = client.pop_event()) {
      if (std::holds_alternative<nat::turn_events::Failed>(*event)) failed = true;
    }
    // Parking ends when the Allocate has failed or no timer is left that could end it later.
    if (failed || !client.next_deadline()) releasing_.erase(entry);
    reindex_parked(socket);
  }
}

std::optional<util::Instant> StackRelays::earliest_deadline() const {
  return util::earlier(relay_deadlines_.earliest(), parked_deadlines_.earliest());
}

std::optional<RelayTransmit> StackRelays::pop_transmit() {
  if (outgoing_.empty()) return std::nullopt;
  RelayTransmit front = std::move(outgoing_.front());
  outgoing_.pop_front();
  return front;
}

std::optional<nat::RelayOutcome> StackRelays::pop_event() {
  if (events_.empty()) return std::nullopt;
  nat::RelayOutcome front = std::move(events_.front());
  events_.pop_front();
  return front;
}

std::optional<RelayHandOver> StackRelays::hand_over(const util::SocketAddress& socket) {
  const auto entry = relays_.find(socket);
  // A relay still waiting for its Allocate stays here and the caller gets nothing.
  if (entry == relays_.end() || entry->second.client.state() != TurnClientState::Allocated) return std::nullopt;
  nat::TurnClient client = std::move(entry->second.client);
  relays_.erase(entry);
  // Removes the deadline: from here on the new holder must run the client's timers.
  reindex(socket);
  // Leaves the client with ids in stock, as it is now away from this generator.
  fill_pool(client);
  return RelayHandOver{std::move(client), socket, server_};
}

void StackRelays::take_back(RelayHandOver relay, util::Instant now) {
  nat::TurnClient& client = relay.client;
  fill_pool(client);
  // The relay is adopted only if it still fits: same server and transport, still allocated, and no
  // newer relay on its socket. Otherwise it is released below.
  if (relay.server == server_ && client.over_stream() == over_stream_ && relays_.count(relay.socket) == 0 &&
      client.state() == TurnClientState::Allocated) {
    // The call's peers are forgotten: nothing is sent, their permissions and
    // channels lapse at the server, and the relay permits nobody until the
    // next call asks.
    std::vector<util::IpAddress> peers;
    // Addresses are copied out first, since forgetting a peer changes the lists being read. A peer
    // with both a permission and a channel is listed twice.
    for (const auto& permission : client.permissions()) peers.push_back(permission.peer);
    for (const auto& channel : client.channels()) peers.push_back(channel.peer.ip);
    for (const util::IpAddress& peer : peers) client.forget_peer(peer, now);
    const auto entry =
        relays_.emplace(relay.socket, Relay{std::move(client), now.saturating_add(kRelayKeepalive)}).first;
    drain(entry, now);
    return;
  }
  if (client.state() == TurnClientState::Allocated) (void)client.release(now);
  while (auto message = client.pop_transmit()) {
    // Goes to the server and transport the relay was made with, which may differ from the current
    // ones, so send is not used.
    outgoing_.push_back(RelayTransmit{std::move(*message), relay.socket, relay.server, client.over_stream()});
  }
}

void StackRelays::forget_socket(const util::SocketAddress& socket, util::Instant now) {
  const auto entry = relays_.find(socket);
  if (entry == relays_.end()) return;
  nat::TurnClient client = std::move(entry->second.client);
  relays_.erase(entry);
  reindex(socket);
  // An allocated relay can be released straight away; the message is queued and the client dropped
  // without waiting for the answer.
  if (client.state() == TurnClientState::Allocated) {
    fill_pool(client);
    (void)client.release(now);
    while (auto message = client.pop_transmit()) send(std::move(*message), socket);
    return;
  }
  // The Allocate may still be granted, so the client is parked to release the relay then, or to be
  // picked up by a new start_allocation. One with no timer has nothing pending and is dropped.
  if (client.next_deadline()) {
    releasing_.insert_or_assign(socket, std::move(client));
    reindex_parked(socket);
  }
}

bool StackRelays::holds_relay(const util::SocketAddress& socket) const {
  // Parked clients count here, unlike in relay_waiting and client, which look at live relays
  // alone.
  return relays_.count(socket) != 0 || releasing_.count(socket) != 0;
}

bool StackRelays::relay_waiting(const util::SocketAddress& socket) const {
  const auto entry = relays_.find(socket);
  return entry != relays_.end() && entry->second.client.state() != TurnClientState::Allocated;
}

// The pointer is good until the relay is erased, which a failure, hand_over or forget_socket does.
const nat::TurnClient* StackRelays::client(const util::SocketAddress& socket) const {
  const auto entry = relays_.find(socket);
  return entry == relays_.end() ? nullptr : &entry->second.client;
}

}  // namespace tavrin::engine
