// The shared relay: one TURN client behind one mutex, its events split per
// user, its peers counted per user.
#include "nat/shared_relay.hpp"

#include <algorithm>

namespace tavrin::nat {

// Lets several users work one TURN client through a single mutex. Steps that can queue events run
// inside guarded, and distribute_locked then copies each event to every registered user, who takes
// it with pop_event. Outgoing datagrams and transaction ids are not split: they belong to the
// client as a whole. A handle should go through release_user before it is dropped if permissions
// or the allocation are to be withdrawn, because destruction only removes the user's entry.
SharedRelayHandle::~SharedRelayHandle() { reset(); }

SharedRelayHandle::SharedRelayHandle(SharedRelayHandle&& other) noexcept
    : relay_(std::move(other.relay_)), user_id_(other.user_id_), released_(other.released_) {
  // The user now belongs to the new handle, so the emptied one must not act for it again.
  other.released_ = true;
}

SharedRelayHandle& SharedRelayHandle::operator=(SharedRelayHandle&& other) noexcept {
  if (this != &other) {
    // The user this handle held is unregistered before the other's identity overwrites it.
    reset();
    relay_ = std::move(other.relay_);
    user_id_ = other.user_id_;
    released_ = other.released_;
    other.released_ = true;
  }
  return *this;
}

void SharedRelayHandle::reset() noexcept {
  if (relay_ && !released_) {
    // Unregistering erases from a vector and allocates nothing.
    relay_->unregister(*this);
  }
  // This may destroy the relay and its mutex, so it comes after unregister has returned and given
  // up the lock.
  relay_.reset();
  released_ = true;
}

SharedRelay::SharedRelay(util::SocketAddress server, TurnClient client)
    : client_(std::move(client)), server_(server) {
  // Events from before the relay existed would otherwise reach the first user to register.
  while (client_.pop_event()) {
  }
}

std::shared_ptr<SharedRelay> SharedRelay::create(const util::SocketAddress& server, TurnClient client) {
  return std::make_shared<SharedRelay>(server, std::move(client));
}

SharedRelayHandle SharedRelay::register_user(const std::shared_ptr<SharedRelay>& relay) {
  std::lock_guard lock(relay->mutex_);
  relay->users_.push_back(User{{}, {}, std::nullopt, relay->next_user_id_});
  // Ids only grow, starting at 0, so an id left over from a departed user never matches a newer
  // one.
  const uint64_t id = relay->next_user_id_++;
  return SharedRelayHandle(relay, id);
}

std::variant<BareRelay, std::shared_ptr<SharedRelay>> SharedRelay::into_client(std::shared_ptr<SharedRelay> relay) {
  {
    std::lock_guard lock(relay->mutex_);
    // The parameter itself counts as one reference, so the caller has to move its pointer in. A
    // released handle still holds a reference too, and must be dropped before the client can be
    // taken out.
    if (relay.use_count() != 1 || !relay->users_.empty()) return relay;
  }
  // The last reference: nobody else can reach the relay any more.
  return BareRelay{std::move(relay->client_), relay->server_};
}

// The lock must be held, and the pointer is good only until users_ gains or loses an entry.
SharedRelay::User* SharedRelay::find_user(uint64_t user_id) {
  const auto it = std::find_if(users_.begin(), users_.end(), [&](const User& u) { return u.id == user_id; });
  return it == users_.end() ? nullptr : &*it;
}

const SharedRelay::User* SharedRelay::find_user(uint64_t user_id) const {
  const auto it = std::find_if(users_.begin(), users_.end(), [&](const User& u) { return u.id == user_id; });
  return it == users_.end() ? nullptr : &*it;
}

void SharedRelay::distribute_locked(util::Instant now) {
  while (auto event = client_.pop_event()) {
    for (User& user : users_) {
      // A full queue loses its oldest event, so a user that never reads holds at most 64. With no
      // users, the client's events are simply discarded.
      if (user.events.size() >= kSharedRelayEventLimit) user.events.pop_front();
      user.events.push_back(*event);
      // Set when the queue stops being empty and left alone by later events.
      if (!user.pending_since) user.pending_since = now;
    }
  }
}

void SharedRelay::distribute_events(util::Instant now) {
  std::lock_guard lock(mutex_);
  // guarded copies the client's state and every user's queue, so it is skipped when nothing waits.
  if (client_.queued_events() > 0) guarded([&] { distribute_locked(now); });
}

void SharedRelay::release_user(SharedRelayHandle& handle, util::Instant now) {
  if (handle.released_) return;
  {
    std::lock_guard lock(mutex_);
    guarded([&] {
      const auto it = std::find_if(users_.begin(), users_.end(), [&](const User& u) { return u.id == handle.user_id_; });
      if (it == users_.end()) return;
      // Erasing the entry destroys its list, so the peers are moved out first. If a later step
      // throws, guarded puts back the users it copied before this move.
      const std::vector<util::IpAddress> peers = std::move(it->peers);
      users_.erase(it);
      if (users_.empty()) {
        // Only an allocated client has something to give back. The distribution that follows just
        // empties the client's queue, as no user is left.
        if (client_.state() == TurnClientState::Allocated) (void)client_.release(now);
        distribute_locked(now);
        return;
      }
      for (const util::IpAddress& peer : peers) {
        const bool needed = std::any_of(users_.begin(), users_.end(), [&](const User& u) {
          return std::find(u.peers.begin(), u.peers.end(), peer) != u.peers.end();
        });
        // If the leaving user listed P and Q and another still lists Q, P is forgotten and Q keeps
        // its permission.
        if (!needed) client_.forget_peer(peer, now);
      }
      distribute_locked(now);
    });
  }
  // Set only after the step succeeded, so a release that threw can be tried again with the same
  // handle.
  handle.released_ = true;
}

void SharedRelay::unregister(SharedRelayHandle& handle) {
  if (handle.released_) return;
  std::lock_guard lock(mutex_);
  // Takes no checkpoint, because reset calls this from a noexcept path and copying could throw.
  std::erase_if(users_, [&](const User& u) { return u.id == handle.user_id_; });
}

void SharedRelay::note_peer(uint64_t user_id, const util::IpAddress& peer) {
  // A peer is listed once per user, by IP without the port. An unknown id records nothing, though
  // permit and permit_ip still ask the client.
  if (User* user = find_user(user_id); user && std::find(user->peers.begin(), user->peers.end(), peer) == user->peers.end()) {
    user->peers.push_back(peer);
  }
}

void SharedRelay::permit(uint64_t user_id, const util::SocketAddress& peer, util::Instant now) {
  std::lock_guard lock(mutex_);
  guarded([&] {
    note_peer(user_id, peer.ip);
    (void)client_.channel_for(peer, now);
    distribute_locked(now);
  });
}

void SharedRelay::permit_ip(uint64_t user_id, const util::IpAddress& peer, util::Instant now) {
  std::lock_guard lock(mutex_);
  guarded([&] {
    note_peer(user_id, peer);
    client_.add_permission(peer, now);
    distribute_locked(now);
  });
}

TurnReceived SharedRelay::receive_datagram(std::span<const uint8_t> datagram, util::Instant now) {
  std::lock_guard lock(mutex_);
  // Relayed data changes nothing and queues no event: it is read without
  // the copy that guards the steps that change the client.
  // A STUN response has the class bit C1 (the lowest bit of the first byte).
  const bool response = !datagram.empty() && datagram[0] <= 3 && (datagram[0] & 0x01) != 0;
  // STUN success and error responses, 0x0101 and 0x0111, both start with 01 and take the guarded
  // path. A data indication, 0x0017, starts with 00 and is handled here, as is channel data.
  if (!response) return client_.receive(datagram, now);
  return guarded([&] {
    TurnReceived received = client_.receive(datagram, now);
    distribute_locked(now);
    return received;
  });
}

std::optional<TurnData> SharedRelay::claims(std::span<const uint8_t> datagram) const {
  std::lock_guard lock(mutex_);
  return client_.unwrap_datagram(datagram);
}

std::expected<size_t, TurnWrapRefusal> SharedRelay::wrap(const util::SocketAddress& peer,
                                                         std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  std::lock_guard lock(mutex_);
  return client_.wrap_data(peer, payload, out);
}

void SharedRelay::handle_timeout(util::Instant now) {
  std::lock_guard lock(mutex_);
  guarded([&] {
    client_.handle_timeout(now);
    distribute_locked(now);
  });
}

std::optional<util::Instant> SharedRelay::next_deadline(uint64_t user_id) const {
  std::lock_guard lock(mutex_);
  std::optional<util::Instant> deadline = client_.next_deadline();
  if (const User* user = find_user(user_id); user && user->pending_since) {
    // A waiting event makes the user due at once: with the client's deadline at 30 and an event
    // pending since 12, the result is 12.
    if (!deadline || *user->pending_since < *deadline) deadline = user->pending_since;
  }
  return deadline;
}

std::optional<TurnEvent> SharedRelay::pop_event(uint64_t user_id, util::Instant now) {
  std::lock_guard lock(mutex_);
  if (client_.queued_events() > 0) guarded([&] { distribute_locked(now); });
  User* user = find_user(user_id);
  if (!user || user->events.empty()) return std::nullopt;
  std::optional<TurnEvent> event(std::move(user->events.front()));
  user->events.pop_front();
  // While events remain, pending_since keeps its value, so next_deadline goes on asking for
  // another pop until the queue is empty.
  if (user->events.empty()) user->pending_since.reset();
  return event;
}

std::optional<std::vector<uint8_t>> SharedRelay::pop_transmit() {
  std::lock_guard lock(mutex_);
  // Whichever user asks first gets the datagram, and it is gone for the others.
  return client_.pop_transmit();
}

size_t SharedRelay::transaction_ids_wanted() const {
  std::lock_guard lock(mutex_);
  return client_.transaction_ids_wanted();
}

void SharedRelay::supply_transaction_id(const StunTransactionId& id) {
  std::lock_guard lock(mutex_);
  client_.supply_transaction_id(id);
}

std::optional<util::SocketAddress> SharedRelay::mapped_address() const {
  std::lock_guard lock(mutex_);
  return client_.mapped();
}

std::optional<util::SocketAddress> SharedRelay::relayed_address(util::IpAddress::Family family) const {
  std::lock_guard lock(mutex_);
  if (client_.state() != TurnClientState::Allocated) return std::nullopt;
  for (const util::SocketAddress& relayed : client_.relayed()) {
    if (relayed.ip.family() == family) return relayed;
  }
  return std::nullopt;
}

bool SharedRelay::over_stream() const {
  std::lock_guard lock(mutex_);
  return client_.over_stream();
}

TurnClientState SharedRelay::client_state() const {
  std::lock_guard lock(mutex_);
  return client_.state();
}

size_t SharedRelay::user_count() const {
  std::lock_guard lock(mutex_);
  return users_.size();
}

size_t SharedRelay::queued_events(uint64_t user_id) const {
  std::lock_guard lock(mutex_);
  const User* user = find_user(user_id);
  return user ? user->events.size() : 0;
}

std::optional<util::Instant> SharedRelay::pending_since(uint64_t user_id) const {
  std::lock_guard lock(mutex_);
  const User* user = find_user(user_id);
  // An unknown id and an empty queue both give nullopt.
  return user ? user->pending_since : std::nullopt;
}

}  // namespace tavrin::nat
