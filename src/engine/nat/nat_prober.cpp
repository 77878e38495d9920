// The NAT prober: server choice and failover, Binding transactions per
// socket, their outcomes and the events they raise.
#include "engine/nat/nat_prober.hpp"

#include <algorithm>
#include <utility>

#include "engine/nat/stack_relays.hpp"
#include "nat/ice_sdp.hpp"
#include "nat/stun_message.hpp"

namespace tavrin::engine {

namespace {

namespace pe = nat::prober_events;
using Family = util::IpAddress::Family;

// Starts, timers, list changes and failovers lead to start_binding, which gives a socket a fresh
// transaction. What the transaction client returns then goes through handle_outcome, which queues
// a request, records a mapping or turns to on_failed. A failure either restarts the waiting
// sockets on another server, re-entering start_binding from within handle_outcome, or closes the
// transaction until the next refresh. The index in deadlines_ mirrors the entries, so a change to
// an entry's timing must be followed by reindex. Nothing is sent from here: requests and events
// wait in two queues for the owner to pop.
constexpr util::Duration kFirstSkip = util::Duration::from_secs(30);
// Doubling 480 s would give 960 s, so this cap sets the skip to 600 s, where it stays until the
// server answers.
constexpr util::Duration kLongestSkip = util::Duration::from_secs(600);
// A last skip below this counts as none: zero leads to kFirstSkip, while 30 s is above it and
// doubles to 60 s.
constexpr util::Duration kSkipDoublesFrom = util::Duration::from_secs(15);

// With these values the waits between sends double, 0.5, 1 and 2 s, putting the four sends at 0,
// 0.5, 1.5 and 3.5 s. The last wait is rm times rto, 4 x 0.5 = 2 s, hence failure at 5.5 s.
nat::StunBindingSettings prober_settings() {
  nat::StunBindingSettings settings;
  settings.rto = util::Duration::from_millis(500);
  settings.rc = 4;
  settings.rm = 4;
  settings.fingerprint = true;
  return settings;
}

// Takes exactly one block from the engine's generator, so later draws by the prober do not shift
// the engine's own sequence.
endpoint::SeededRng seeded_from(endpoint::SeededRng& engine_rng) {
  const endpoint::SeededRng::Block seed = engine_rng.next_block();
  return endpoint::SeededRng(seed, false);
}

// A Binding success or error answer, whatever its transaction.
std::optional<nat::StunTransactionId> binding_answer_id(std::span<const uint8_t> bytes) {
  const auto message = nat::StunMessage::parse_exact(bytes);
  if (!message || message->method() != nat::stun_method::Binding) return std::nullopt;
  // Binding requests and indications share the method, as ICE checks from a peer do on the same
  // socket, so the class must be tested too.
  if (message->stun_class() != nat::StunClass::SuccessResponse && message->stun_class() != nat::StunClass::ErrorResponse) {
    return std::nullopt;
  }
  return message->transaction_id();
}

}  // namespace

void push_server_if_new(std::vector<StunServerEntry>& servers, const util::SocketAddress& address) {
  const bool known = std::any_of(servers.begin(), servers.end(),
                                 [&](const StunServerEntry& s) { return s.address == address; });
  // With no skip_until the server is usable at once, and the zero skip makes its first failure
  // cost 30 s. Appending matters, since first_usable prefers the front of the list.
  if (!known) servers.push_back(StunServerEntry{address, std::nullopt, util::Duration::zero()});
}

bool servers_have_family(const std::vector<StunServerEntry>& servers, const util::SocketAddress& address) {
  const Family family = address.ip.family();
  return std::any_of(servers.begin(), servers.end(),
                     [&](const StunServerEntry& s) { return s.address.ip.family() == family; });
}

// The engine generator is used during construction and no reference to it is kept.
NatProber::NatProber(const util::SocketAddress& first_server, endpoint::SeededRng& engine_rng)
    : servers_{StunServerEntry{first_server, std::nullopt, util::Duration::zero()}},
      primary_(first_server),
      rng_(seeded_from(engine_rng)) {}

void NatProber::push_server_if_new(const util::SocketAddress& address) {
  // The qualification is needed: a bare name would find this one-argument member instead of the
  // free function.
  engine::push_server_if_new(servers_, address);
}

void NatProber::replace_servers(const util::SocketAddress& primary, std::span<const util::SocketAddress> fallbacks,
                                util::Instant now) {
  primary_ = primary;
  // Built aside because carry still looks up skips in the old servers_.
  std::vector<StunServerEntry> servers;
  // An address named twice is kept at its first place; one from the old
  // list brings its entry along.
  auto carry = [&](const util::SocketAddress& address) {
    // An unchanged size after the push means a duplicate; going on would overwrite the last entry
    // with another server's.
    const size_t before = servers.size();
    engine::push_server_if_new(servers, address);
    if (servers.size() == before) return;
    if (const StunServerEntry* old = find_server(address)) servers.back() = *old;
  };
  carry(primary);
  for (const util::SocketAddress& fallback : fallbacks) carry(fallback);
  // The swap comes after the last carry and before the loop below, whose requests must choose from
  // the new list.
  servers_ = std::move(servers);
  // A new list may report AllServersFailed again for either family.
  all_failed_reported_ = {};

  std::array<bool, 2> family_asks{};
  // Restarting a socket changes entries in place and neither inserts into nor erases from
  // sockets_, so the iteration stays valid.
  for (auto& [socket, entry] : sockets_) {
    // Must precede start_request, or the fresh request would be dropped with the stale ones.
    drop_datagrams(socket);
    if (servers_have_family(servers_, socket)) {
      family_asks[family_index(socket.ip.family())] = true;
      start_request(socket, now, true);
      continue;
    }
    // Clearing both active and refresh_at leaves no deadline, so reindex takes the socket out of
    // the timer index. The last mapped address is kept.
    entry.active = false;
    entry.refresh_at.reset();
    reindex(socket);
    if (!entry.mapped && !entry.settled) {
      entry.settled = true;
      push_event(pe::Unanswered{socket});
    }
  }
  for (size_t family = 0; family < current_.size(); ++family) {
    std::optional<util::SocketAddress>& current = current_[family];
    // A vanished server is kept while the family asks, because set_current_server needs the old
    // address to raise ServerChanged.
    if (current && !find_server(*current) && !family_asks[family]) current.reset();
  }
}


// The end of a skip is inclusive: a server skipped until 30 s is usable at 30 s. An expired
// skip_until stays in place, and an answer clears it together with the doubling.
bool NatProber::usable(const StunServerEntry& server, util::Instant now) const {
  return !server.skip_until || *server.skip_until <= now;
}

// The pointer goes into servers_ and is good only until the list is appended to or replaced.
StunServerEntry* NatProber::find_server(const util::SocketAddress& address) {
  const auto found = std::find_if(servers_.begin(), servers_.end(),
                                  [&](const StunServerEntry& s) { return s.address == address; });
  return found == servers_.end() ? nullptr : &*found;
}

// List order is the preference order, so the primary wins whenever it is of the family and not
// skipped.
const StunServerEntry* NatProber::first_usable(Family family, util::Instant now) const {
  for (const StunServerEntry& server : servers_) {
    if (server.address.ip.family() == family && usable(server, now)) return &server;
  }
  return nullptr;
}

const ProberEntry* NatProber::entry(const util::SocketAddress& socket) const {
  const auto found = sockets_.find(socket);
  return found == sockets_.end() ? nullptr : &found->second;
}

// Derives the indexed deadline from the entry: the transaction's while one runs, else refresh_at,
// and none for an untracked socket. Call it after changing active, binding or refresh_at, or
// handle_timeouts will miss the socket or visit it at the wrong time.
void NatProber::reindex(const util::SocketAddress& socket) {
  const auto found = sockets_.find(socket);
  if (found == sockets_.end()) {
    deadlines_.erase(socket);
    return;
  }
  const ProberEntry& entry = found->second;
  deadlines_.set(socket, entry.active ? entry.binding.deadline() : entry.refresh_at);
}

void NatProber::push_event(nat::ProberEvent event) {
  // At the limit the oldest event is lost to make room, so an owner that does not drain the queue
  // sees the latest 256.
  if (events_.size() >= kProberEventLimit) events_.pop_front();
  events_.push_back(std::move(event));
}

void NatProber::drop_datagrams(const util::SocketAddress& socket) {
  std::erase_if(outgoing_, [&](const ProberDatagram& d) { return d.source == socket; });
}

void NatProber::set_current_server(Family family, const util::SocketAddress& server) {
  std::optional<util::SocketAddress>& current = current_[family_index(family)];
  // The first server of a family is adopted without an event, as is the same server again. The
  // event carries the new address, then the old one.
  if (current && *current != server) push_event(pe::ServerChanged{server, *current});
  current = server;
}

// Tries three choices in turn: the family's current server unless from_list is set, the first
// usable one in the list, then the one whose skip ends soonest. A running transaction of the
// socket is replaced.
void NatProber::start_request(const util::SocketAddress& socket, util::Instant now, bool from_list) {
  const Family family = socket.ip.family();
  std::optional<util::SocketAddress>& current = current_[family_index(family)];
  std::optional<util::SocketAddress> chosen;
  if (!from_list && current) {
    // The current server may have left the list in replace_servers, so it has to be found there as
    // well as be usable.
    if (const StunServerEntry* server = find_server(*current); server && usable(*server, now)) chosen = *current;
  }
  if (!chosen) {
    if (const StunServerEntry* server = first_usable(family, now)) chosen = server->address;
  }
  if (!chosen) {
    // Every server of the family is skipped: the one whose skip ends first
    // is asked all the same.
    const StunServerEntry* soonest = nullptr;
    for (const StunServerEntry& server : servers_) {
      if (server.address.ip.family() != family) continue;
      // Dereferencing skip_until relies on first_usable having found nothing for the same now,
      // which means each server of the family has one set. With skips ending at 40 s and 25 s the
      // second is taken; on a tie the earlier in the list stays.
      if (!soonest || *server.skip_until < *soonest->skip_until) soonest = &server;
    }
    if (!soonest) return;
    chosen = soonest->address;
  }
  // Set without an event when the family had none. If another server is current, it stays so until
  // this one answers or a failover picks a new one.
  if (!current) current = *chosen;
  start_binding(socket, *chosen, now);
}

void NatProber::start_binding(const util::SocketAddress& socket, const util::SocketAddress& server,
                              util::Instant now) {
  // The block is drawn whether or not the socket is still tracked, so that
  // the ids that follow do not depend on it.
  const nat::StunTransactionId id = transaction_id_from(rng_.next_block(), 0);
  const auto found = sockets_.find(socket);
  if (found == sockets_.end()) return;
  ProberEntry& entry = found->second;
  // A new client abandons the old transaction, so an answer carrying the former id no longer
  // matches in receive_datagram.
  entry.binding = nat::StunBindingClient(prober_settings());
  entry.active = true;
  entry.refresh_at.reset();
  // Must be set before handle_outcome, which ignores an entry without a server and addresses the
  // request to this one.
  entry.server = server;
  handle_outcome(socket, entry.binding.start(id, now), now);
}

void NatProber::handle_outcome(const util::SocketAddress& socket, const nat::BindingOutcome& outcome,
                               util::Instant now) {
  const auto found = sockets_.find(socket);
  if (found == sockets_.end() || !found->second.server) return;
  switch (outcome.kind) {
    case nat::BindingOutcome::Kind::Nothing:
      break;
    case nat::BindingOutcome::Kind::Send:
      // The client holds one request and its bytes are queued again for each retransmission, under
      // the same transaction id.
      outgoing_.push_back(ProberDatagram{found->second.binding.request_bytes(), socket, *found->second.server});
      break;
    case nat::BindingOutcome::Kind::Mapped:
      on_mapped(found, outcome.mapped, now);
      break;
    case nat::BindingOutcome::Kind::Failed:
      on_failed(found, now);
      break;
  }
  // Runs for every kind, as even an outcome with nothing to do may have moved the deadline. After
  // a failover start_binding has already indexed the socket, and repeating it changes nothing.
  reindex(socket);
}

// A media socket that got no address is not asked again by timer; it waits for add_socket, rebind
// or a new list. Others get a refresh 25 s from now. The caller must have stored a new mapping
// first, since the choice depends on entry.mapped.
void NatProber::close_transaction(ProberEntry& entry, util::Instant now) {
  entry.active = false;
  entry.settled = true;
  if (entry.media && !entry.mapped) {
    entry.refresh_at.reset();
  } else {
    entry.refresh_at = now.saturating_add(refresh_interval_);
  }
}

void NatProber::on_mapped(Table::iterator found, const util::SocketAddress& address, util::Instant now) {
  const util::SocketAddress socket = found->first;
  ProberEntry& entry = found->second;
  const util::SocketAddress server = *entry.server;
  const Family family = socket.ip.family();
  if (StunServerEntry* known = find_server(server)) {
    // One answer wipes the failure history: a server last skipped for 240 s starts again at 30 s.
    known->skip_until.reset();
    known->skip = util::Duration::zero();
  }
  // Arms AllServersFailed again, so a later outage of this family is reported anew.
  all_failed_reported_[family_index(family)] = false;
  set_current_server(family, server);
  // Built before entry.mapped is overwritten, because MappingMoved carries the old address. It is
  // pushed last, after any ServerChanged; an unchanged address raises no event.
  std::optional<nat::ProberEvent> report;
  if (!entry.mapped) {
    report = pe::FirstMapping{socket, address};
  } else if (*entry.mapped != address) {
    report = pe::MappingMoved{socket, address, *entry.mapped};
  }
  entry.mapped = address;
  close_transaction(entry, now);
  if (report) push_event(std::move(*report));
}

// Puts the server on skip, then either moves the waiting sockets to the next usable server or,
// when there is none, closes this socket's transaction.
void NatProber::on_failed(Table::iterator found, util::Instant now) {
  const util::SocketAddress socket = found->first;
  ProberEntry& entry = found->second;
  entry.active = false;
  const util::SocketAddress failed = *entry.server;
  const Family family = socket.ip.family();
  // Sockets failing together on one server must count once: the first failure starts the skip, and
  // the next finds the server unusable and leaves it alone. A server asked during its skip is
  // likewise not penalised further.
  if (StunServerEntry* known = find_server(failed); known && usable(*known, now)) {
    known->skip = known->skip < kSkipDoublesFrom ? kFirstSkip : std::min(known->skip.saturating_mul(2), kLongestSkip);
    known->skip_until = now.saturating_add(known->skip);
  }
  // The failed server is on skip by now, so the search passes over it.
  if (const StunServerEntry* next = first_usable(family, now)) {
    const util::SocketAddress target = next->address;
    set_current_server(family, target);
    // This socket and every other still waiting on the failed server move
    // to the next one together.
    std::vector<util::SocketAddress> moving;
    for (const auto& [address, other] : sockets_) {
      // The failing socket is named separately because its active flag was cleared above.
      // Addresses are gathered first since start_binding changes the very fields tested here.
      if (address == socket || (other.active && other.server == failed)) moving.push_back(address);
    }
    for (const util::SocketAddress& address : moving) {
      // Takes out requests still queued for the failed server before the new one is queued.
      drop_datagrams(address);
      start_binding(address, target, now);
    }
    // The transaction is not closed, so settled stays as it was and no Unanswered is raised while
    // another server is being tried.
    return;
  }
  bool& reported = all_failed_reported_[family_index(family)];
  // One event per family until an answer or a new server list clears the flag, however many
  // sockets fail.
  if (!reported) {
    reported = true;
    push_event(pe::AllServersFailed{failed});
  }
  // Read before close_transaction, which sets settled and would hide a first failure.
  const bool unanswered = !entry.mapped && !entry.settled;
  close_transaction(entry, now);
  if (unanswered) push_event(pe::Unanswered{socket});
}

void NatProber::add_socket(const util::SocketAddress& socket, bool media, util::Instant now) {
  auto found = sockets_.find(socket);
  if (found == sockets_.end()) {
    found = sockets_.emplace(socket, ProberEntry{nat::StunBindingClient(prober_settings()), std::nullopt,
                                                 std::nullopt, std::nullopt, media, false, false})
                .first;
  }
  ProberEntry& entry = found->second;
  entry.media = media;
  // Adding a media socket again forgets its address, so the next answer is a FirstMapping even if
  // the address is the same. A signalling socket keeps its mapping and reports only a move.
  if (media) {
    entry.mapped.reset();
    entry.settled = false;
  } else if (!entry.mapped) {
    entry.settled = false;
  }
  if (servers_have_family(servers_, socket)) {
    // Signalling sockets choose from the top of the list, while media sockets stay with the
    // family's current server if it is usable.
    start_request(socket, now, !media);
    return;
  }
  // With no server of the family the socket is reported at once and left idle; a later
  // replace_servers that brings one starts it.
  entry.active = false;
  entry.settled = true;
  entry.refresh_at.reset();
  reindex(socket);
  push_event(pe::Unanswered{socket});
}

void NatProber::rebind(const util::SocketAddress& socket, util::Instant now) {
  // The mapping and settled are kept, so an unchanged address after the rebind raises no event.
  if (sockets_.count(socket) != 0 && servers_have_family(servers_, socket)) start_request(socket, now, true);
}

void NatProber::forget_socket(const util::SocketAddress& socket) {
  // The erase comes first: reindex then finds no entry and removes the deadline.
  sockets_.erase(socket);
  reindex(socket);
  drop_datagrams(socket);
}

bool NatProber::receive_datagram(const util::SocketAddress& socket, const util::SocketAddress& source,
                                 std::span<const uint8_t> bytes, util::Instant now) {
  // False means the datagram is not the prober's. Sender, first byte, tracked socket and message
  // type are checked before any state is touched.
  if (!find_server(source)) return false;
  if (nat::ice_demux_first_byte(bytes) != nat::DatagramKind::Stun) return false;
  const auto found = sockets_.find(socket);
  if (found == sockets_.end()) return false;
  const std::optional<nat::StunTransactionId> answer = binding_answer_id(bytes);
  if (!answer) return false;
  ProberEntry& entry = found->second;
  // An answer from a server the socket has left is taken and has no effect.
  if (!entry.server || *entry.server != source) return true;
  // A Binding answer from the right server but with another id belongs to some other transaction
  // and is not taken.
  if (entry.binding.transaction_id() != answer) return false;
  handle_outcome(socket, entry.binding.receive(bytes), now);
  return true;
}

void NatProber::handle_timeouts(util::Instant now) {
  // due returns a copy, so the loop may reindex. An earlier socket's failover can restart a later
  // one in the same pass, so each entry is read afresh.
  for (const util::SocketAddress& socket : deadlines_.due(now)) {
    const auto found = sockets_.find(socket);
    if (found == sockets_.end()) continue;
    ProberEntry& entry = found->second;
    if (entry.active) {
      handle_outcome(socket, entry.binding.handle_timeout(now), now);
    } else if (entry.refresh_at && *entry.refresh_at <= now) {
      // Signalling refreshes choose from the list, which brings them back to the primary once its
      // skip is over; media sockets keep to the current server.
      start_request(socket, now, !entry.media);
    }
  }
}

std::optional<nat::MappingState> NatProber::mapping_state(const util::SocketAddress& socket) const {
  const ProberEntry* found = entry(socket);
  if (!found) return std::nullopt;
  // A learned address outranks later failures: a socket whose refresh goes unanswered still counts
  // as Mapped.
  if (found->mapped) return nat::MappingState{nat::MappingState::Kind::Mapped, *found->mapped};
  return nat::MappingState{found->settled ? nat::MappingState::Kind::Unanswered : nat::MappingState::Kind::Waiting, {}};
}

std::optional<util::SocketAddress> NatProber::mapped_address(const util::SocketAddress& socket) const {
  const ProberEntry* found = entry(socket);
  // Empty both for an untracked socket and for one without an address; mapping_state tells the two
  // apart.
  return found ? found->mapped : std::nullopt;
}

std::optional<nat::ProberEvent> NatProber::pop_event() {
  if (events_.empty()) return std::nullopt;
  nat::ProberEvent front = std::move(events_.front());
  events_.pop_front();
  return front;
}

std::optional<ProberDatagram> NatProber::pop_outgoing() {
  if (outgoing_.empty()) return std::nullopt;
  ProberDatagram front = std::move(outgoing_.front());
  outgoing_.pop_front();
  return front;
}

}  // namespace tavrin::engine
