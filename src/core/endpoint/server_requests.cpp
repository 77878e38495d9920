// The endpoint's records of received requests beside their transactions.
#include "core/endpoint/server_requests.hpp"

namespace tavrin::endpoint {

std::vector<ServerRequests::SlotRecord>* ServerRequests::records_of(transaction::TransactionKind kind) {
  if (kind == transaction::TransactionKind::InviteServer) return &invite_records_;
  if (kind == transaction::TransactionKind::NonInviteServer) return &non_invite_records_;
  return nullptr;
}

ServerRequests::SlotRecord& ServerRequests::record_for(std::vector<SlotRecord>& records, SlotHandle slot) {
  if (slot.index >= records.size()) records.resize(size_t{slot.index} + 1);
  SlotRecord& record = records[slot.index];
  if (record.generation != slot.generation) {
    if (record.timed) --answer_deadlines_;
    record = SlotRecord{slot.generation, false, false, 0, TimerKey{}};
  }
  return record;
}

ServerRequests::SlotRecord* ServerRequests::live_record(std::vector<SlotRecord>& records, SlotHandle slot) {
  if (slot.index >= records.size()) return nullptr;
  SlotRecord& record = records[slot.index];
  return record.generation == slot.generation ? &record : nullptr;
}

void ServerRequests::set_answer_deadline(SlotHandle transaction, TimerKey key) {
  SlotRecord& record = record_for(non_invite_records_, transaction);
  if (!record.timed) ++answer_deadlines_;
  record.timed = true;
  record.deadline = key;
}

std::optional<TimerKey> ServerRequests::take_answer_deadline(SlotHandle transaction) {
  SlotRecord* record = live_record(non_invite_records_, transaction);
  if (record == nullptr || !record->timed) return std::nullopt;
  record->timed = false;
  --answer_deadlines_;
  return record->deadline;
}

void ServerRequests::set_pending_hash(const transaction::TransactionId& id, size_t hash) {
  std::vector<SlotRecord>* records = records_of(id.kind);
  if (records == nullptr) return;
  SlotRecord& record = record_for(*records, id.slot());
  record.hashed = true;
  record.hash = hash;
}

std::optional<size_t> ServerRequests::take_pending_hash(const transaction::TransactionId& id) {
  std::vector<SlotRecord>* records = records_of(id.kind);
  SlotRecord* record = records == nullptr ? nullptr : live_record(*records, id.slot());
  if (record == nullptr || !record->hashed) return std::nullopt;
  record->hashed = false;
  return record->hash;
}

}  // namespace tavrin::endpoint
