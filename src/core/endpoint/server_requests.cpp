// The endpoint's records of received requests beside their transactions.
#include "core/endpoint/server_requests.hpp"

namespace tavrin::endpoint {

std::optional<TimerKey> ServerRequests::take_answer_deadline(SlotHandle transaction) {
  auto found = answer_deadlines_.find(pack(transaction));
  if (found == answer_deadlines_.end()) return std::nullopt;
  TimerKey key = found->second;
  answer_deadlines_.erase(found);
  return key;
}

std::vector<ServerRequests::PendingHash>* ServerRequests::pending_hashes(transaction::TransactionKind kind) {
  if (kind == transaction::TransactionKind::InviteServer) return &invite_hashes_;
  if (kind == transaction::TransactionKind::NonInviteServer) return &non_invite_hashes_;
  return nullptr;
}

void ServerRequests::set_pending_hash(const transaction::TransactionId& id, size_t hash) {
  std::vector<PendingHash>* hashes = pending_hashes(id.kind);
  if (hashes == nullptr) return;
  if (id.index >= hashes->size()) hashes->resize(size_t{id.index} + 1);
  (*hashes)[id.index] = PendingHash{hash, id.generation, true};
}

std::optional<size_t> ServerRequests::take_pending_hash(const transaction::TransactionId& id) {
  std::vector<PendingHash>* hashes = pending_hashes(id.kind);
  if (hashes == nullptr || id.index >= hashes->size()) return std::nullopt;
  PendingHash& noted = (*hashes)[id.index];
  if (!noted.set || noted.generation != id.generation) return std::nullopt;
  noted.set = false;
  return noted.hash;
}

}  // namespace tavrin::endpoint
