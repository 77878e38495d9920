// The table of reliable provisional responses.
#include "core/endpoint/reliable_provisionals.hpp"

#include <algorithm>

namespace tavrin::endpoint {

// Stores provisional records in a slab, with two side indexes that list handles by dialog and by
// INVITE server transaction, each keyed by a handle packed into 64 bits. Insertion and removal
// keep the slab and the indexes in step, and received records never enter the transaction index.
// The list look-ups return copies, so a caller may remove records while walking one. The RSeq
// numbers live in separate maps that removing a record leaves alone.
ReliableProvisionals::SlotHandle ReliableProvisionals::insert(ProvisionalRecord record) {
  // Read out first, because the record is moved into the slab before the indexes are filled.
  const bool sent = record.sent();
  const uint64_t dialog = pack(record.dialog);
  const uint64_t transaction = pack(record.transaction);
  SlotHandle handle = records_.insert(std::move(record));
  by_dialog_[dialog].push_back(handle);
  if (sent) by_transaction_[transaction].push_back(handle);
  return handle;
}

void ReliableProvisionals::erase_from(std::unordered_map<uint64_t, std::vector<SlotHandle>>& index, uint64_t key,
                                      SlotHandle handle) {
  auto found = index.find(key);
  if (found == index.end()) return;
  std::erase(found->second, handle);
  if (found->second.empty()) index.erase(found);
}

std::optional<ProvisionalRecord> ReliableProvisionals::remove(SlotHandle handle) {
  auto taken = records_.remove(handle);
  if (!taken) return std::nullopt;
  // The keys come from the record as it is now, so its dialog, transaction and give_up must not be
  // changed through get() after insertion, or the handle would stay behind in an index.
  erase_from(by_dialog_, pack(taken->dialog), handle);
  if (taken->sent()) erase_from(by_transaction_, pack(taken->transaction), handle);
  return taken;
}

bool ReliableProvisionals::has_unacknowledged(SlotHandle transaction) const {
  auto found = by_transaction_.find(pack(transaction));
  if (found == by_transaction_.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(), [this](SlotHandle handle) {
    const ProvisionalRecord* record = records_.get(handle);
    return record != nullptr && record->sent() && !record->acknowledged;
  });
}

std::vector<ReliableProvisionals::SlotHandle> ReliableProvisionals::of_transaction(SlotHandle transaction) const {
  auto found = by_transaction_.find(pack(transaction));
  return found == by_transaction_.end() ? std::vector<SlotHandle>{} : found->second;
}

std::vector<ReliableProvisionals::SlotHandle> ReliableProvisionals::of_dialog(dialog::DialogHandle dialog) const {
  auto found = by_dialog_.find(pack(dialog));
  return found == by_dialog_.end() ? std::vector<SlotHandle>{} : found->second;
}

std::optional<uint32_t> ReliableProvisionals::last_rseq(dialog::DialogHandle dialog) const {
  auto found = last_rseq_.find(pack(dialog));
  if (found == last_rseq_.end()) return std::nullopt;
  return found->second;
}

std::optional<uint32_t> ReliableProvisionals::next_rseq(SlotHandle transaction) const {
  auto found = next_rseq_.find(pack(transaction));
  if (found == next_rseq_.end()) return std::nullopt;
  return found->second;
}

}  // namespace tavrin::endpoint
