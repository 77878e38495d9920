// The two-agent ICE run: the NAT model, a STUN server that answers with the
// source it saw, a TURN server model (long-term credentials, allocations,
// permissions, channels, Send and Data indications, ChannelData), and the
// virtual-time loop that steps both agents and the datagrams in flight.
#include "support/ice_two_agents.hpp"

#include <algorithm>
#include <functional>
#include <string>

#include "nat/stun_credentials.hpp"
#include "nat/stun_writer.hpp"

namespace tavrin::test_support {

using util::Duration;
using util::Instant;
using util::SocketAddress;

namespace {

// Runs two ICE agents against each other over a simulated network on a virtual clock. What an
// agent sends is drained, rewritten by its side's NAT if it has one, put through the loss,
// duplicate and delay draws and queued; on arrival it goes to the STUN answerer, the TURN model or
// the agent that owns the address. Server replies take the same link. An agent is topped up with
// transaction ids before it is driven and drained afterwards. Once both sides have gathered, their
// candidates and credentials are swapped directly, outside the link.
bool same_ip_port(const SocketAddress& a, const SocketAddress& b) { return a.ip == b.ip && a.port == b.port; }

std::span<const uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Used both for the server model's key and for the agents' TURN config; if the two differed, the
// integrity check would fail and requests would go unanswered.
constexpr std::string_view kTurnUser = "harness";
constexpr std::string_view kTurnPassword = "harness-turn-password";
constexpr std::string_view kTurnRealm = "model.turn";
constexpr std::string_view kTurnNonce = "model-nonce-1";

}  // namespace

// ---------------- NAT ----------------

SocketAddress NatModel::key_of(const SocketAddress& destination) const {
  // Destinations that give equal keys share one external port. The endpoint-independent kind
  // leaves the key at its default, so there is one mapping per internal address; the
  // address-dependent kind leaves only the port out, so ports 3478 and 9000 of one host share a
  // mapping.
  SocketAddress key;
  switch (settings_.mapping) {
    case NatKind::EndpointIndependent: break;
    case NatKind::AddressDependent: key.ip = destination.ip; break;
    case NatKind::AddressAndPortDependent: key = destination; break;
  }
  return key;
}

SocketAddress NatModel::outbound(const SocketAddress& internal, const SocketAddress& destination) {
  const SocketAddress key = key_of(destination);
  for (auto& m : mappings_) {
    if (!same_ip_port(m.internal, internal) || !same_ip_port(m.key, key)) continue;
    // Contacts are what inbound() filters on, so a reused mapping has to note each new destination
    // or its answers would be dropped under the dependent filters.
    if (std::ranges::none_of(m.contacted, [&](const SocketAddress& c) { return same_ip_port(c, destination); }))
      m.contacted.push_back(destination);
    return m.external;
  }
  SocketAddress external;
  external.ip = settings_.public_ip;
  external.port = next_port_++;
  mappings_.push_back(Mapping{internal, key, external, {destination}});
  return external;
}

std::optional<SocketAddress> NatModel::inbound(const SocketAddress& to, const SocketAddress& from) const {
  for (const auto& m : mappings_) {
    if (!same_ip_port(m.external, to)) continue;
    const bool allowed = std::ranges::any_of(m.contacted, [&](const SocketAddress& c) {
      switch (settings_.filtering) {
        case NatKind::EndpointIndependent: return true;
        case NatKind::AddressDependent: return c.ip == from.ip;
        case NatKind::AddressAndPortDependent: return same_ip_port(c, from);
      }
      return false;
    });
    return allowed ? std::optional(m.internal) : std::nullopt;
  }
  return std::nullopt;
}

// ---------------- TURN server ----------------

class TurnServerModel {
 public:
  struct Out {
    SocketAddress destination;
    SocketAddress source;
    std::vector<uint8_t> bytes;
  };

  explicit TurnServerModel(SocketAddress address) : address_(address) {
    const auto key = nat::stun_long_term_key(kTurnUser, kTurnRealm, text_bytes(kTurnPassword), false);
    key_.assign(key.bytes().begin(), key.bytes().end());
  }

  bool owns(const SocketAddress& address) const {
    return same_ip_port(address, address_) ||
           std::ranges::any_of(allocations_, [&](const Allocation& a) { return same_ip_port(a.relayed, address); });
  }

  // A datagram that arrived at the server or at one of its relayed
  // addresses; what the server sends in return.
  std::vector<Out> arrive(const SocketAddress& to, const SocketAddress& from, std::span<const uint8_t> bytes) {
    if (same_ip_port(to, address_)) return from_client(from, bytes);
    for (auto& a : allocations_) {
      if (!same_ip_port(a.relayed, to)) continue;
      // Permissions are per IP address; the peer's port plays no part. A peer without one is
      // dropped without a word to the client.
      if (std::ranges::find(a.permitted, from.ip) == a.permitted.end()) return {};
      for (const auto& [number, peer] : a.channels) {
        if (!same_ip_port(peer, from)) continue;
        // ChannelData: channel number, then payload length, both big-endian. Five bytes on channel
        // 0x4001 become 40 01 00 05, the payload and three zero bytes, 12 in all; the length stays
        // 5 so that the receiver can cut the padding off.
        std::vector<uint8_t> frame{static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number),
                                   static_cast<uint8_t>(bytes.size() >> 8), static_cast<uint8_t>(bytes.size())};
        frame.insert(frame.end(), bytes.begin(), bytes.end());
        while (frame.size() % 4 != 0) frame.push_back(0);
        return {Out{a.client, address_, std::move(frame)}};
      }
      // With no channel bound to this peer the payload goes in a Data indication, which has to
      // name the peer since the client sees only the server's address as source.
      nat::StunWriter w(nat::StunClass::Indication, nat::stun_method::Data, next_indication_id());
      (void)w.add_xor_address(nat::stun_attr::XorPeerAddress, from);
      (void)w.add_attribute(nat::stun_attr::Data, bytes);
      (void)w.add_fingerprint();
      return {Out{a.client, address_, std::move(w).take()}};
    }
    return {};
  }

 private:
  struct Allocation {
    SocketAddress client;
    SocketAddress relayed;
    std::vector<util::IpAddress> permitted;
    std::vector<std::pair<uint16_t, SocketAddress>> channels;
  };

  nat::StunTransactionId next_indication_id() {
    nat::StunTransactionId id{0x44, 0x41, 0x54, 0x41};
    const uint32_t n = indications_++;
    id[8] = static_cast<uint8_t>(n >> 24);
    id[9] = static_cast<uint8_t>(n >> 16);
    id[10] = static_cast<uint8_t>(n >> 8);
    id[11] = static_cast<uint8_t>(n);
    return id;
  }

  // The pointer goes into a vector and may not outlive the next Allocate that adds an entry.
  Allocation* allocation_of(const SocketAddress& client) {
    for (auto& a : allocations_)
      if (same_ip_port(a.client, client)) return &a;
    return nullptr;
  }

  std::vector<uint8_t> answer(const nat::StunMessage& request, bool success,
                              const std::function<void(nat::StunWriter&)>& fill) {
    nat::StunWriter w(success ? nat::StunClass::SuccessResponse : nat::StunClass::ErrorResponse, request.method(),
                      request.transaction_id());
    // The fill step comes before the integrity attribute because that covers only what precedes
    // it; the fingerprint must be last.
    if (fill) fill(w);
    (void)w.add_message_integrity(key_);
    (void)w.add_fingerprint();
    return std::move(w).take();
  }

  std::vector<Out> from_client(const SocketAddress& from, std::span<const uint8_t> bytes) {
    // A STUN message has its top two bits zero, so a first byte of 0x40 to 0x4F tells ChannelData
    // apart without parsing. It covers channels 0x4000 to 0x4FFF.
    if (!bytes.empty() && bytes[0] >= 0x40 && bytes[0] <= 0x4F && bytes.size() >= 4) {
      Allocation* a = allocation_of(from);
      const uint16_t number = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
      const size_t length = static_cast<size_t>((bytes[2] << 8) | bytes[3]);
      if (a == nullptr || bytes.size() < 4 + length) return {};
      for (const auto& [n, peer] : a->channels)
        if (n == number) return {Out{peer, a->relayed, std::vector<uint8_t>(bytes.begin() + 4, bytes.begin() + 4 + length)}};
      return {};
    }
    const auto message = nat::StunMessage::parse(bytes);
    if (!message) return {};
    if (message->stun_class() == nat::StunClass::Indication) {
      Allocation* a = allocation_of(from);
      const auto peers = message->xor_addresses(nat::stun_attr::XorPeerAddress);
      const auto data = message->attribute(nat::stun_attr::Data);
      if (a == nullptr || peers.empty() || !data) return {};
      if (message->method() != nat::stun_method::Send) return {};
      if (std::ranges::find(a->permitted, peers.front().ip) == a->permitted.end()) return {};
      return {Out{peers.front(), a->relayed, std::vector<uint8_t>(data->begin(), data->end())}};
    }
    if (message->stun_class() != nat::StunClass::Request) return {};
    if (message->method() == nat::stun_method::Binding) {
      nat::StunWriter w(nat::StunClass::SuccessResponse, nat::stun_method::Binding, message->transaction_id());
      (void)w.add_xor_address(nat::stun_attr::XorMappedAddress, from);
      (void)w.add_fingerprint();
      return {Out{from, address_, std::move(w).take()}};
    }
    // The challenge: a client learns the realm and nonce here and repeats its request with
    // credentials. This reply carries no integrity, as the key depends on the realm it is only now
    // handing out.
    if (!message->username()) {
      nat::StunWriter w(nat::StunClass::ErrorResponse, message->method(), message->transaction_id());
      (void)w.add_error_code(401, "Unauthorized");
      (void)w.add_attribute(nat::stun_attr::Realm, text_bytes(kTurnRealm));
      (void)w.add_attribute(nat::stun_attr::Nonce, text_bytes(kTurnNonce));
      (void)w.add_fingerprint();
      return {Out{from, address_, std::move(w).take()}};
    }
    // A request that fails the check gets no reply, so the client sees silence rather than an
    // error.
    if (message->verify_message_integrity(key_) != nat::IntegrityCheck::Valid) return {};
    Allocation* a = allocation_of(from);
    switch (message->method()) {
      case nat::stun_method::Allocate: {
        // A repeated Allocate, such as a resend whose answer was lost, gets the relayed address it
        // already has.
        if (a == nullptr) {
          SocketAddress relayed = address_;
          // Allocations are not removed, so the count gives each new one the next port: 50000,
          // 50001 and so on.
          relayed.port = static_cast<uint16_t>(50000 + allocations_.size());
          allocations_.push_back(Allocation{from, relayed, {}, {}});
          a = &allocations_.back();
        }
        const SocketAddress relayed = a->relayed;
        return {Out{from, address_, answer(*message, true, [&](nat::StunWriter& w) {
                      (void)w.add_xor_address(nat::stun_attr::XorRelayedAddress, relayed);
                      (void)w.add_xor_address(nat::stun_attr::XorMappedAddress, from);
                      const uint8_t lifetime[4] = {0, 0, 0x02, 0x58};
                      (void)w.add_attribute(nat::stun_attr::Lifetime, lifetime);
                    })}};
      }
      case nat::stun_method::Refresh: {
        const auto lifetime = message->attribute(nat::stun_attr::Lifetime);
        std::vector<uint8_t> value{0, 0, 0x02, 0x58};
        // The asked lifetime is echoed, 600 seconds (0x0258) if none was given; the allocation
        // itself is left as it is, even for zero.
        if (lifetime && lifetime->size() == 4) value.assign(lifetime->begin(), lifetime->end());
        return {Out{from, address_, answer(*message, true, [&](nat::StunWriter& w) {
                      (void)w.add_attribute(nat::stun_attr::Lifetime, value);
                    })}};
      }
      case nat::stun_method::CreatePermission: {
        if (a == nullptr) return {};
        for (const auto& peer : message->xor_addresses(nat::stun_attr::XorPeerAddress))
          if (std::ranges::find(a->permitted, peer.ip) == a->permitted.end()) a->permitted.push_back(peer.ip);
        return {Out{from, address_, answer(*message, true, {})}};
      }
      case nat::stun_method::ChannelBind: {
        const auto number = message->attribute(nat::stun_attr::ChannelNumber);
        const auto peers = message->xor_addresses(nat::stun_attr::XorPeerAddress);
        if (a == nullptr || !number || number->size() != 4 || peers.empty()) return {};
        const uint16_t channel = static_cast<uint16_t>(((*number)[0] << 8) | (*number)[1]);
        // Binding a number again replaces its peer, so from_client() finds at most one peer per
        // channel.
        std::erase_if(a->channels, [&](const auto& c) { return c.first == channel; });
        a->channels.emplace_back(channel, peers.front());
        // Binding a channel also grants the permission; without it arrive() would drop the peer's
        // datagrams before it looks at channels.
        if (std::ranges::find(a->permitted, peers.front().ip) == a->permitted.end())
          a->permitted.push_back(peers.front().ip);
        return {Out{from, address_, answer(*message, true, {})}};
      }
      default: return {};
    }
  }

  SocketAddress address_;
  std::vector<uint8_t> key_;
  std::vector<Allocation> allocations_;
  uint32_t indications_ = 0;
};

// ---------------- The run ----------------

IceTwoAgents::IceTwoAgents(IceSide first, IceSide second, LinkConditions link, uint64_t seed)
    : sides_{std::move(first), std::move(second)},
      turn_(std::make_unique<TurnServerModel>(kModelTurnServer)),
      link_(link),
      draws_(seed),
      id_draws_(seed ^ 0x9E3779B97F4A7C15ULL) {
  static constexpr std::array<std::string_view, 2> kUfrags = {"SideAufr", "SideBufr"};
  static constexpr std::array<std::string_view, 2> kPasswords = {"sideApasswordsideApassw", "sideBpasswordsideBpassw"};
  for (size_t side = 0; side < 2; ++side) {
    ice::IceConfig config;
    if (sides_[side].stun_server) config.stun_servers.push_back(kModelStunServer);
    if (sides_[side].turn_server)
      config.turn_servers.push_back(ice::IceTurnServer{std::string(kTurnUser),
                                                       util::SecretBuffer(kTurnPassword), kModelTurnServer, false});
    auto credentials = ice::IceCredentials::make(kUfrags[side], kPasswords[side], ice::kLocalUfragLongest);
    auto made = ice::IceAgent::create(std::move(config), std::move(*credentials),
                                      side == 0 ? nat::IceRole::Controlling : nat::IceRole::Controlled,
                                      side == 0 ? 0x1111222233334444ULL : 0x0123456789ABCDEFULL);
    agents_[side] = std::make_unique<ice::IceAgent>(std::move(*made));
    if (sides_[side].nat) nats_[side].emplace(*sides_[side].nat);
    (void)agents_[side]->add_stream(sides_[side].addresses);
  }
}

// Defaulted here, after TurnServerModel is complete, which deleting turn_ requires.
IceTwoAgents::~IceTwoAgents() = default;

// Takes effect for ids not yet handed out, so it belongs before the first top-up, which run()
// makes.
void IceTwoAgents::replay_ids(const IceRunRecord& record) { replay_ = record; }

// Fills the agent up to the number of ids it asks for. The run does this before each call that
// lets it act: gathering, remote candidates, a received datagram, a timeout.
void IceTwoAgents::top_up(size_t side) {
  ice::IceAgent& a = *agents_[side];
  while (a.transaction_ids_wanted() > 0) {
    nat::StunTransactionId id{};
    if (replay_) {
      // A record that has run out ends the top-up with the agent still short; going on with fresh
      // ids would no longer be a replay.
      if (replayed_[side] >= replay_->ids[side].size()) return;
      id = replay_->ids[side][replayed_[side]++];
    } else {
      // A generator apart from draws_, so the number of ids wanted does not shift the loss and
      // delay draws. The counter below is shared by both sides and keeps ids distinct even if the
      // drawn halves were equal.
      const uint64_t high = id_draws_.next();
      const uint32_t low = next_id_++;
      for (size_t i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
      id[8] = static_cast<uint8_t>(low >> 24);
      id[9] = static_cast<uint8_t>(low >> 16);
      id[10] = static_cast<uint8_t>(low >> 8);
      id[11] = static_cast<uint8_t>(low);
    }
    record_.ids[side].push_back(id);
    a.supply_transaction_id(id);
  }
}

void IceTwoAgents::drain(size_t side) {
  ice::IceAgent& a = *agents_[side];
  while (auto t = a.poll_transmit()) {
    // Recorded before the silenced check, so a silenced side still shows what it tried to send.
    record_.transmits[side].push_back(*t);
    if (!silenced_[side]) send(side, t->source, t->destination, std::move(t->payload));
  }
  while (auto e = a.poll_event()) {
    // run_until() waits for this flag on both sides before it swaps candidates.
    if (std::holds_alternative<ice::ice_event::GatheringComplete>(*e)) gathered_[side] = true;
    events_[side].push_back(std::move(*e));
  }
}

void IceTwoAgents::send(std::optional<size_t> side, const SocketAddress& source, const SocketAddress& destination,
                        std::vector<uint8_t> bytes) {
  SocketAddress from = source;
  // The NAT comes before the loss draw, so a lost datagram still opens its mapping and lets
  // answers in. Server replies pass no side and skip this.
  if (side && nats_[*side]) from = nats_[*side]->outbound(source, destination);
  if (draws_.percent(link_.loss_percent)) {
    ++lost_;
    return;
  }
  // Each copy draws its own delay in schedule(), so the two may arrive apart.
  if (draws_.percent(link_.duplicate_percent)) schedule(destination, from, bytes);
  schedule(destination, from, std::move(bytes));
}

void IceTwoAgents::schedule(const SocketAddress& destination, const SocketAddress& source, std::vector<uint8_t> bytes) {
  Duration delay = link_.delay;
  if (draws_.percent(link_.reorder_percent)) delay = delay.saturating_add(link_.reorder_delay);
  in_flight_.push_back(InFlight{now_.saturating_add(delay), order_++, destination, source, std::move(bytes)});
}

void IceTwoAgents::arrive(const InFlight& datagram) {
  if (same_ip_port(datagram.destination, kModelStunServer)) {
    const auto request = nat::StunMessage::parse(datagram.bytes);
    if (!request || request->stun_class() != nat::StunClass::Request) return;
    nat::StunWriter w(nat::StunClass::SuccessResponse, nat::stun_method::Binding, request->transaction_id());
    (void)w.add_xor_address(nat::stun_attr::XorMappedAddress, datagram.source);
    (void)w.add_fingerprint();
    send(std::nullopt, kModelStunServer, datagram.source, std::move(w).take());
    return;
  }
  if (turn_->owns(datagram.destination)) {
    for (auto& out : turn_->arrive(datagram.destination, datagram.source, datagram.bytes))
      send(std::nullopt, out.source, out.destination, std::move(out.bytes));
    return;
  }
  for (size_t side = 0; side < 2; ++side) {
    SocketAddress local = datagram.destination;
    if (nats_[side]) {
      if (datagram.destination.ip != nats_[side]->public_ip()) continue;
      const auto internal = nats_[side]->inbound(datagram.destination, datagram.source);
      // Filtered or unmapped at this NAT, so the datagram is dropped here and the other side is
      // not tried.
      if (!internal) return;
      local = *internal;
    } else if (std::ranges::none_of(sides_[side].addresses, [&](const ice::IceStreamAddress& a) {
                 return same_ip_port(a.address, datagram.destination);
               })) {
      continue;
    }
    ++delivered_;
    top_up(side);
    agents_[side]->receive(local, datagram.source, datagram.bytes, now_);
    drain(side);
    return;
  }
}

// Stands in for signalling, with no delay and no loss. Side 0 gets its remote data and is drained
// first, so its first checks may be in flight before side 1 is told anything.
void IceTwoAgents::exchange() {
  for (size_t side = 0; side < 2; ++side) {
    const ice::IceAgent& other = *agents_[1 - side];
    nat::IceSdpAttributes attributes;
    attributes.ufrag = other.local_credentials().ufrag;
    attributes.password = std::string(other.local_credentials().password.text());
    // Only what is told to the peer is filtered; the relay-only side's own agent is not restricted
    // here.
    for (auto& c : other.local_candidates(0))
      if (!sides_[1 - side].relay_only || c.candidate_type == nat::CandidateType::Relay)
        attributes.candidates.push_back(std::move(c));
    top_up(side);
    (void)agents_[side]->set_remote_stream(0, attributes, now_);
    drain(side);
  }
  exchanged_ = true;
}

bool IceTwoAgents::decided(size_t side) const {
  const auto& streams = agents_[side]->streams();
  // Success is not required: once checks have started, any state but Running counts. Before the
  // exchange the answer is no, whatever the streams look like.
  return exchanged_ && std::ranges::all_of(streams, [](const ice::IceStream& s) {
           return s.checks_started && s.state != ice::IceStreamState::Running;
         });
}

bool IceTwoAgents::selected(size_t side) const {
  return std::ranges::any_of(events_[side],
                             [](const ice::IceEvent& e) { return std::holds_alternative<ice::ice_event::Selected>(e); });
}

bool IceTwoAgents::failed(size_t side) const {
  return std::ranges::any_of(events_[side], [](const ice::IceEvent& e) {
    return std::holds_alternative<ice::ice_event::StreamFailed>(e);
  });
}

std::optional<Instant> IceTwoAgents::next_instant() const {
  std::optional<Instant> next;
  for (const auto& a : agents_)
    if (auto at = a->poll_timeout(); at && (!next || *at < *next)) next = at;
  for (const auto& d : in_flight_)
    if (!next || d.at < *next) next = d.at;
  return next;
}

void IceTwoAgents::run_until(Instant until) {
  // Every step moves time on or consumes a datagram; the bound only stops a
  // run whose agents would ask for the same instant forever.
  for (uint64_t steps = 0; steps < 2'000'000; ++steps) {
    // Comes ahead of next_instant() so that deadlines and datagrams the exchange creates count in
    // this step.
    if (!exchanged_ && gathered_[0] && gathered_[1]) exchange();
    const auto next = next_instant();
    if (!next || *next > until) break;
    now_ = std::max(now_, *next);
    std::ranges::stable_sort(in_flight_, [](const InFlight& a, const InFlight& b) {
      return a.at != b.at ? a.at < b.at : a.order < b.order;
    });
    // With zero delay a reply made here is due at once but sits at the back; if a later datagram
    // stands before it, the next step sorts it forward at the same instant.
    while (!in_flight_.empty() && in_flight_.front().at <= now_) {
      // Taken out first, because arrive() can append to in_flight_ and move its elements.
      const InFlight datagram = std::move(in_flight_.front());
      in_flight_.erase(in_flight_.begin());
      arrive(datagram);
    }
    for (size_t side = 0; side < 2; ++side) {
      const auto at = agents_[side]->poll_timeout();
      if (!at || *at > now_) continue;
      top_up(side);
      agents_[side]->handle_timeout(now_);
      drain(side);
    }
  }
  now_ = std::max(now_, until);
}

void IceTwoAgents::run(Duration limit, Duration settle) {
  const Instant start = now_;
  for (size_t side = 0; side < 2; ++side) {
    top_up(side);
    (void)ice::ice_start_gathering(*agents_[side], now_);
    drain(side);
  }
  (void)start;
  run_checks(limit, settle);
}

void IceTwoAgents::run_checks(Duration limit, Duration settle) {
  const Instant end = now_.saturating_add(limit);
  // One instant at a time, so the run stops at the instant both sides are decided and not at the
  // limit.
  while (now_ < end && !(decided(0) && decided(1))) {
    const auto next = next_instant();
    if (!next || *next > end) break;
    run_until(*next);
  }
  // Settling counts from where the checks stopped: decided 2 s into a 40 s limit, a 5 s settle
  // ends at 7 s.
  if (settle > Duration::zero()) run_until(now_.saturating_add(settle));
}

void IceTwoAgents::restart_both() {
  static constexpr std::array<std::string_view, 2> kUfrags = {"SideAnew", "SideBnew"};
  static constexpr std::array<std::string_view, 2> kPasswords = {"sideAnewpasswordsideAne", "sideBnewpasswordsideBne"};
  // Both agents restart before the exchange, since each is handed the other's current credentials;
  // an exchange in between would pass on old ones. There is no wait for new gathering.
  for (size_t side = 0; side < 2; ++side)
    (void)agents_[side]->restart(*ice::IceCredentials::make(kUfrags[side], kPasswords[side], ice::kLocalUfragLongest));
  exchange();
}

}  // namespace tavrin::test_support
