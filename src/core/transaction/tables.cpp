// The transaction tables and their indexes.
#include "core/transaction/tables.hpp"

namespace tavrin::transaction {

TransactionId TransactionTables::insert(InviteClientTransaction transaction) {
  ClientKey key = transaction.key();
  auto id = TransactionId::of(TransactionKind::InviteClient, invite_clients_.insert(std::move(transaction)));
  deadlines_.touch(id.kind, id.index);
  client_index_.insert_or_assign(std::move(key), id);
  return id;
}

TransactionId TransactionTables::insert(NonInviteClientTransaction transaction) {
  ClientKey key = transaction.key();
  auto id = TransactionId::of(TransactionKind::NonInviteClient, non_invite_clients_.insert(std::move(transaction)));
  deadlines_.touch(id.kind, id.index);
  client_index_.insert_or_assign(std::move(key), id);
  return id;
}

TransactionId TransactionTables::insert(InviteServerTransaction transaction) {
  TransactionKey key = transaction.key();
  auto id = TransactionId::of(TransactionKind::InviteServer, invite_servers_.insert(std::move(transaction)));
  deadlines_.touch(id.kind, id.index);
  server_index_.insert_or_assign(std::move(key), id);
  return id;
}

TransactionId TransactionTables::insert(NonInviteServerTransaction transaction) {
  TransactionKey key = transaction.key();
  auto id = TransactionId::of(TransactionKind::NonInviteServer, non_invite_servers_.insert(std::move(transaction)));
  deadlines_.touch(id.kind, id.index);
  server_index_.insert_or_assign(std::move(key), id);
  return id;
}

namespace {

// Erases an index entry only when it still names this transaction.
template <class Map, class Key>
void erase_if_names(Map& map, const Key& key, const TransactionId& id) {
  auto found = map.find(key);
  if (found != map.end() && found->second == id) map.erase(found);
}

}  // namespace

bool TransactionTables::remove(const TransactionId& id) {
  switch (id.kind) {
    case TransactionKind::InviteClient: {
      auto taken = invite_clients_.remove(id.slot());
      if (!taken) return false;
      erase_if_names(client_index_, taken->key(), id);
      break;
    }
    case TransactionKind::NonInviteClient: {
      auto taken = non_invite_clients_.remove(id.slot());
      if (!taken) return false;
      erase_if_names(client_index_, taken->key(), id);
      break;
    }
    case TransactionKind::InviteServer: {
      auto taken = invite_servers_.remove(id.slot());
      if (!taken) return false;
      erase_if_names(server_index_, taken->key(), id);
      break;
    }
    case TransactionKind::NonInviteServer: {
      auto taken = non_invite_servers_.remove(id.slot());
      if (!taken) return false;
      erase_if_names(server_index_, taken->key(), id);
      break;
    }
  }
  local_tags_.erase(id);
  deadlines_.touch(id.kind, id.index);
  return true;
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

bool TransactionTables::is_live(const TransactionId& id) const { return target(id) != nullptr; }

std::optional<TransactionId> TransactionTables::find_client(const ClientKey& key) const {
  auto found = client_index_.find(key);
  if (found == client_index_.end()) return std::nullopt;
  return found->second;
}

std::optional<TransactionId> TransactionTables::find_server(const TransactionKey& key) const {
  auto found = server_index_.find(key);
  if (found == server_index_.end()) return std::nullopt;
  return found->second;
}

std::optional<TransactionId> TransactionTables::cancel_target(const sip::RawMessage& cancel) const {
  auto key = TransactionKey::for_request(cancel, sip::Method(sip::Method::Invite));
  if (!key) return std::nullopt;
  if (auto hit = find_server(*key)) return hit;
  const auto& slots = non_invite_servers_.slots();
  for (size_t index = 0; index < slots.size(); ++index) {
    const auto& slot = slots[index];
    if (!slot.value) continue;
    const TransactionKey& other = slot.value->key();
    if (other.method != "CANCEL" && other.same_but_method(*key)) {
      return TransactionId{TransactionKind::NonInviteServer, static_cast<uint32_t>(index), slot.generation};
    }
  }
  return std::nullopt;
}

std::optional<TransactionId> TransactionTables::match_request(const sip::RawMessage& request) const {
  auto key = TransactionKey::for_request(request, keying_method(request));
  if (!key) return std::nullopt;
  if (auto hit = find_server(*key)) return hit;
  auto method = request.request_method();
  bool is_ack = method && method->is(sip::Method::Ack);
  if (key->form != TransactionKey::Form::Rfc2543 || key->to_tag || !is_ack) return std::nullopt;
  auto to_tag = rfc2543_to_tag(request);
  if (!to_tag) return std::nullopt;
  key->to_tag = std::move(*to_tag);
  return find_server(*key);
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

void TransactionTables::remember_local_tag(const TransactionId& id, std::string tag) {
  if (tag.empty()) return;
  local_tags_.insert_or_assign(id, std::move(tag));
}

std::optional<std::string> TransactionTables::remembered_local_tag(const TransactionId& id) const {
  auto found = local_tags_.find(id);
  if (found == local_tags_.end()) return std::nullopt;
  return found->second;
}

}  // namespace tavrin::transaction
