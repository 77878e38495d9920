// The transaction tables and their indexes.
#include "core/transaction/tables.hpp"

#include <algorithm>

#include "util/prefetch.hpp"

namespace tavrin::transaction {

namespace {

// The entry under `hash` whose transaction's key `same` accepts (keys are
// read from the records through `key_of`), or null.
template <class KeyOf, class Same>
const HashIndex::Entry* find_entry(const HashIndex& index, size_t hash, KeyOf key_of, Same same) {
  return index.find_if(hash, [&](const HashIndex::Entry& entry) {
    const auto* key = key_of(entry.id);
    return key != nullptr && same(*key);
  });
}

// Enters `id` under its key's hash; an entry naming another transaction
// with an equal key is taken over.
template <class Key, class KeyOf>
void enter(HashIndex& index, size_t hash, const Key& key, const TransactionId& id, KeyOf key_of) {
  HashIndex::Entry* taken = index.find_if(hash, [&](const HashIndex::Entry& entry) {
    const auto* other = key_of(entry.id);
    return other != nullptr && *other == key;
  });
  if (taken != nullptr) {
    taken->id = id;
    return;
  }
  index.insert(hash, id);
}

// Erases the entry under `hash` only when it still names this transaction.
void erase_if_names(HashIndex& index, size_t hash, const TransactionId& id) { index.erase(hash, id); }

}  // namespace

const ClientKey* TransactionTables::client_key(const TransactionId& id) const {
  if (id.kind == TransactionKind::InviteClient) {
    if (const auto* t = invite_clients_.get(id.slot())) return &t->key();
  } else if (id.kind == TransactionKind::NonInviteClient) {
    if (const auto* t = non_invite_clients_.get(id.slot())) return &t->key();
  }
  return nullptr;
}

const TransactionKey* TransactionTables::server_key(const TransactionId& id) const {
  if (id.kind == TransactionKind::InviteServer) {
    if (const auto* t = invite_servers_.get(id.slot())) return &t->key();
  } else if (id.kind == TransactionKind::NonInviteServer) {
    if (const auto* t = non_invite_servers_.get(id.slot())) return &t->key();
  }
  return nullptr;
}

TransactionTables::SlotNotes& TransactionTables::notes(const TransactionId& id) {
  auto& kind = notes_[static_cast<size_t>(id.kind)];
  if (id.index >= kind.size()) kind.resize(size_t{id.index} + 1);
  return kind[id.index];
}

const TransactionTables::SlotNotes* TransactionTables::notes_of(const TransactionId& id) const {
  const auto& kind = notes_[static_cast<size_t>(id.kind)];
  return id.index < kind.size() ? &kind[id.index] : nullptr;
}

TransactionId TransactionTables::insert(InviteClientTransaction&& transaction) {
  const endpoint::TransportId transport = transaction.target().transport;
  auto id = TransactionId::of(TransactionKind::InviteClient, invite_clients_.insert(std::move(transaction)));
  deadlines_.touch(id.kind, id.index);
  const ClientKey& key = *client_key(id);
  const size_t hash = ClientKeyHash()(key);
  notes(id).key_hash = hash;
  enter(client_index_, hash, key, id, [this](const TransactionId& other) { return client_key(other); });
  index_client(transport, id);
  return id;
}

TransactionId TransactionTables::insert(NonInviteClientTransaction&& transaction) {
  const endpoint::TransportId transport = transaction.target().transport;
  auto id = TransactionId::of(TransactionKind::NonInviteClient, non_invite_clients_.insert(std::move(transaction)));
  deadlines_.touch(id.kind, id.index);
  const ClientKey& key = *client_key(id);
  const size_t hash = ClientKeyHash()(key);
  notes(id).key_hash = hash;
  enter(client_index_, hash, key, id, [this](const TransactionId& other) { return client_key(other); });
  index_client(transport, id);
  return id;
}

TransactionId TransactionTables::insert(InviteServerTransaction&& transaction) {
  auto id = TransactionId::of(TransactionKind::InviteServer, invite_servers_.insert(std::move(transaction)));
  index_server(id, ServerKeyHashes::of(*server_key(id)));
  return id;
}

TransactionId TransactionTables::insert(NonInviteServerTransaction&& transaction) {
  auto id = TransactionId::of(TransactionKind::NonInviteServer, non_invite_servers_.insert(std::move(transaction)));
  index_server(id, ServerKeyHashes::of(*server_key(id)));
  return id;
}

TransactionId TransactionTables::insert_invite_server(TransactionKey&& key, const sip::RawMessage& invite,
                                                      endpoint::RequestTarget target, TimerValues timers,
                                                      const ServerKeyHashes& hashes) {
  auto id = TransactionId::of(TransactionKind::InviteServer, invite_servers_.insert_made([&] {
    return InviteServerTransaction::build(std::move(key), invite, target, timers);
  }));
  index_server(id, hashes);
  return id;
}

TransactionId TransactionTables::insert_non_invite_server(TransactionKey&& key, const sip::RawMessage& request,
                                                          endpoint::RequestTarget target, TimerValues timers,
                                                          const ServerKeyHashes& hashes) {
  auto id = TransactionId::of(TransactionKind::NonInviteServer, non_invite_servers_.insert_made([&] {
    return NonInviteServerTransaction::build(std::move(key), request, target, timers);
  }));
  index_server(id, hashes);
  return id;
}

void TransactionTables::index_server(const TransactionId& id, const ServerKeyHashes& hashes) {
  deadlines_.touch(id.kind, id.index);
  const TransactionKey& key = *server_key(id);
  SlotNotes& noted = notes(id);
  noted.key_hash = hashes.key;
  if (id.kind == TransactionKind::NonInviteServer && key.method != "CANCEL") {
    noted.cancel_hash = hashes.but_method;
    cancelable_.insert(noted.cancel_hash, id);
  }
  enter(server_index_, noted.key_hash, key, id, [this](const TransactionId& other) { return server_key(other); });
}

bool TransactionTables::remove(const TransactionId& id) {
  // The index entries go first, found by the hashes noted on insert; the
  // record is then destroyed in its slot.
  if (!is_live(id)) return false;
  SlotNotes& noted = notes(id);
  switch (id.kind) {
    case TransactionKind::InviteClient:
      erase_if_names(client_index_, noted.key_hash, id);
      unindex_client(invite_clients_.get(id.slot())->target().transport, id);
      invite_clients_.erase(id.slot());
      break;
    case TransactionKind::NonInviteClient:
      erase_if_names(client_index_, noted.key_hash, id);
      unindex_client(non_invite_clients_.get(id.slot())->target().transport, id);
      non_invite_clients_.erase(id.slot());
      break;
    case TransactionKind::InviteServer:
      erase_if_names(server_index_, noted.key_hash, id);
      invite_servers_.erase(id.slot());
      break;
    case TransactionKind::NonInviteServer:
      erase_if_names(server_index_, noted.key_hash, id);
      if (non_invite_servers_.get(id.slot())->key().method != "CANCEL") {
        erase_if_names(cancelable_, noted.cancel_hash, id);
      }
      non_invite_servers_.erase(id.slot());
      break;
  }
  noted.local_tag.clear();
  deadlines_.touch(id.kind, id.index);
  return true;
}

namespace {

template <class Machine>
void prefetch_slot(const Slab<Machine>& slab, uint32_t index) {
  if (index < slab.slots().size()) util::prefetch_bytes(&slab.slots()[index], sizeof(slab.slots()[index]));
}

}  // namespace

void TransactionTables::prefetch(const TransactionId& id) const {
  switch (id.kind) {
    case TransactionKind::InviteClient: prefetch_slot(invite_clients_, id.index); break;
    case TransactionKind::NonInviteClient: prefetch_slot(non_invite_clients_, id.index); break;
    case TransactionKind::InviteServer: prefetch_slot(invite_servers_, id.index); break;
    case TransactionKind::NonInviteServer: prefetch_slot(non_invite_servers_, id.index); break;
  }
  if (const SlotNotes* noted = notes_of(id)) __builtin_prefetch(noted);
}

namespace {

template <class Machine>
std::optional<DeadlineIndex::Armed> armed_in(const Slab<Machine>& slab, uint32_t index) {
  if (index >= slab.slots().size()) return std::nullopt;
  const auto& slot = slab.slots()[index];
  if (!slot.value) return std::nullopt;
  auto deadline = slot.value->next_deadline();
  if (!deadline) return std::nullopt;
  return DeadlineIndex::Armed{slot.generation, *deadline};
}

}  // namespace

void TransactionTables::refresh_deadlines() const {
  deadlines_.refresh([this](TransactionKind kind, uint32_t index) {
    switch (kind) {
      case TransactionKind::InviteClient: return armed_in(invite_clients_, index);
      case TransactionKind::NonInviteClient: return armed_in(non_invite_clients_, index);
      case TransactionKind::InviteServer: return armed_in(invite_servers_, index);
      case TransactionKind::NonInviteServer: return armed_in(non_invite_servers_, index);
    }
    return std::optional<DeadlineIndex::Armed>();
  });
}

std::optional<util::Instant> TransactionTables::earliest_deadline() const {
  refresh_deadlines();
  return deadlines_.earliest();
}

void TransactionTables::take_due(util::Instant now, std::vector<TransactionId>& due) {
  refresh_deadlines();
  deadlines_.take_due(now, due);
}

// Emptied transport lists kept for reuse while no more transports than this are known.
constexpr size_t kKeptTransportLists = 8;

void TransactionTables::index_client(endpoint::TransportId transport, const TransactionId& id) {
  auto& list = clients_by_transport_[transport];
  notes(id).transport_position = static_cast<uint32_t>(list.size());
  list.push_back(id);
}

void TransactionTables::unindex_client(endpoint::TransportId transport, const TransactionId& id) {
  auto found = clients_by_transport_.find(transport);
  if (found == clients_by_transport_.end()) return;
  auto& list = found->second;
  const uint32_t position = notes(id).transport_position;
  if (position >= list.size() || !(list[position] == id)) return;
  if (position + 1 != list.size()) {
    list[position] = list.back();
    notes(list[position]).transport_position = position;
  }
  list.pop_back();
  if (list.empty() && clients_by_transport_.size() > kKeptTransportLists) clients_by_transport_.erase(found);
}

std::vector<TransactionId> TransactionTables::clients_on_transport(endpoint::TransportId transport) const {
  auto found = clients_by_transport_.find(transport);
  if (found == clients_by_transport_.end()) return {};
  std::vector<TransactionId> ids = found->second;
  std::sort(ids.begin(), ids.end(), KindThenSlot());
  return ids;
}

bool TransactionTables::is_live(const TransactionId& id) const { return target(id) != nullptr; }

std::optional<TransactionId> TransactionTables::find_client(const ClientKey& key) const {
  return find_client(key.branch, key.method);
}

std::optional<TransactionId> TransactionTables::find_client(std::string_view branch, std::string_view method) const {
  auto found = find_entry(
      client_index_, client_key_hash(branch, method), [this](const TransactionId& id) { return client_key(id); },
      [&](const ClientKey& key) { return key.branch == branch && key.method == method; });
  if (found == nullptr) return std::nullopt;
  return found->id;
}

std::optional<TransactionId> TransactionTables::find_server(const TransactionKey& key) const {
  return find_server(key, TransactionKeyHash()(key));
}

std::optional<TransactionId> TransactionTables::find_server(const TransactionKey& key, size_t key_hash) const {
  auto found = find_entry(
      server_index_, key_hash, [this](const TransactionId& id) { return server_key(id); },
      [&](const TransactionKey& other) { return other == key; });
  if (found == nullptr) return std::nullopt;
  return found->id;
}

std::optional<TransactionId> TransactionTables::cancel_target(const sip::RawMessage& cancel) const {
  auto key = TransactionKey::for_request(cancel, sip::Method(sip::Method::Invite));
  if (!key) return std::nullopt;
  if (auto hit = find_server(*key)) return hit;
  // The first in slot order, as a walk over the slab would find it.
  std::optional<TransactionId> first;
  cancelable_.find_if(hash_but_method(*key), [&](const HashIndex::Entry& entry) {
    const TransactionId& id = entry.id;
    const NonInviteServerTransaction* other = non_invite_servers_.get(id.slot());
    if (other != nullptr && other->key().same_but_method(*key) && (!first || id.index < first->index)) first = id;
    return false;
  });
  return first;
}

std::optional<TransactionId> TransactionTables::match_request(const sip::RawMessage& request) const {
  return match_request(request, TransactionKey::for_request(request, keying_method(request)));
}

std::optional<TransactionId> TransactionTables::match_request(const sip::RawMessage& request,
                                                              const KeyOrError& key) const {
  if (!key) return std::nullopt;
  return match_request(request, key, TransactionKeyHash()(*key));
}

std::optional<TransactionId> TransactionTables::match_request(const sip::RawMessage& request, const KeyOrError& key,
                                                              size_t key_hash) const {
  if (!key) return std::nullopt;
  if (auto hit = find_server(*key, key_hash)) return hit;
  auto method = request.request_method();
  bool is_ack = method && method->is(sip::Method::Ack);
  if (key->form != TransactionKey::Form::Rfc2543 || key->to_tag || !is_ack) return std::nullopt;
  auto to_tag = rfc2543_to_tag(request);
  if (!to_tag) return std::nullopt;
  TransactionKey retry = *key;
  retry.to_tag = std::move(*to_tag);
  return find_server(retry);
}

const endpoint::RequestTarget* TransactionTables::target(const TransactionId& id) const {
  switch (id.kind) {
    case TransactionKind::InviteClient:
      if (auto* t = invite_clients_.get(id.slot())) return &t->target();
      break;
    case TransactionKind::NonInviteClient:
      if (auto* t = non_invite_clients_.get(id.slot())) return &t->target();
      break;
    case TransactionKind::InviteServer:
      if (auto* t = invite_servers_.get(id.slot())) return &t->target();
      break;
    case TransactionKind::NonInviteServer:
      if (auto* t = non_invite_servers_.get(id.slot())) return &t->target();
      break;
  }
  return nullptr;
}

const sip::RawMessage* TransactionTables::request(const TransactionId& id) const {
  switch (id.kind) {
    case TransactionKind::InviteClient:
      if (auto* t = invite_clients_.get(id.slot())) return &t->request();
      break;
    case TransactionKind::NonInviteClient:
      if (auto* t = non_invite_clients_.get(id.slot())) return &t->request();
      break;
    case TransactionKind::InviteServer:
      if (auto* t = invite_servers_.get(id.slot())) return &t->request();
      break;
    case TransactionKind::NonInviteServer:
      if (auto* t = non_invite_servers_.get(id.slot())) return &t->request();
      break;
  }
  return nullptr;
}

uint8_t TransactionTables::invite_client_state(SlotHandle slot) const {
  const auto* t = invite_clients_.get(slot);
  return t ? static_cast<uint8_t>(t->state()) : 255;
}

uint8_t TransactionTables::non_invite_server_state(SlotHandle slot) const {
  const auto* t = non_invite_servers_.get(slot);
  return t ? static_cast<uint8_t>(t->state()) : 255;
}

void TransactionTables::remember_local_tag(const TransactionId& id, std::string_view tag) {
  if (tag.empty() || !is_live(id)) return;
  SlotNotes& noted = notes(id);
  noted.tag_generation = id.generation;
  noted.local_tag.assign(tag);
}

const std::string* TransactionTables::local_tag(const TransactionId& id) const {
  const SlotNotes* noted = notes_of(id);
  if (noted == nullptr || noted->local_tag.empty() || noted->tag_generation != id.generation) return nullptr;
  return &noted->local_tag;
}

std::optional<std::string> TransactionTables::remembered_local_tag(const TransactionId& id) const {
  const std::string* tag = local_tag(id);
  if (tag == nullptr) return std::nullopt;
  return *tag;
}

}  // namespace tavrin::transaction
