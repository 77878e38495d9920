// The endpoint's records of received requests beside their transactions.
#include "core/endpoint/server_requests.hpp"

#include <iterator>

namespace tavrin::endpoint {

std::optional<TimerKey> ServerRequests::take_answer_deadline(SlotHandle transaction) {
  auto found = answer_deadlines_.find(pack(transaction));
  if (found == answer_deadlines_.end()) return std::nullopt;
  TimerKey key = found->second;
  answer_deadlines_.erase(found);
  return key;
}

std::optional<transaction::SlotHandle> ServerRequests::set_update_transaction(DialogHandle dialog,
                                                                             SlotHandle transaction) {
  std::optional<SlotHandle> before = find(updates_, dialog);
  updates_.insert_or_assign(pack(dialog), transaction);
  return before;
}

std::optional<transaction::SlotHandle> ServerRequests::find(const Map& map, DialogHandle dialog) {
  auto found = map.find(pack(dialog));
  if (found == map.end()) return std::nullopt;
  return found->second;
}

void ServerRequests::remove_transaction(const transaction::TransactionId& id) {
  Map* map = id.kind == transaction::TransactionKind::InviteServer      ? &reinvites_
             : id.kind == transaction::TransactionKind::NonInviteServer ? &updates_
                                                                        : nullptr;
  if (map == nullptr) return;
  for (auto entry = map->begin(); entry != map->end();) {
    entry = entry->second == id.slot() ? map->erase(entry) : std::next(entry);
  }
}

}  // namespace tavrin::endpoint
