// ServerRequests: what the endpoint keeps about received requests beside
// their server transactions: the INVITEs that may still create a dialog
// (they count against the dialog limit), the answer deadline of each
// non-INVITE server transaction, and the hash under which each server
// transaction's request is pending.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/endpoint/timer_queue.hpp"
#include "core/transaction/transaction_id.hpp"

namespace tavrin::endpoint {

class ServerRequests {
 public:
  using SlotHandle = transaction::SlotHandle;

  // INVITE server transactions that may still create a dialog.
  void add_pending_invite(SlotHandle invite) { pending_invites_.insert(pack(invite)); }
  void remove_pending_invite(SlotHandle invite) { pending_invites_.erase(pack(invite)); }
  bool is_pending_invite(SlotHandle invite) const { return pending_invites_.contains(pack(invite)); }
  uint64_t pending_invites() const { return pending_invites_.size(); }

  // The AnswerDeadline timer of a non-INVITE server transaction.
  void set_answer_deadline(SlotHandle transaction, TimerKey key);
  std::optional<TimerKey> take_answer_deadline(SlotHandle transaction);
  size_t answer_deadlines() const { return answer_deadlines_; }

  // The hash PendingRequests::note answered for a server transaction's request.
  void set_pending_hash(const transaction::TransactionId& id, size_t hash);
  std::optional<size_t> take_pending_hash(const transaction::TransactionId& id);

 private:
  static uint64_t pack(SlotHandle handle) { return uint64_t{handle.index} << 32 | handle.generation; }

  // What is kept for one server transaction, by its slot index beside the
  // transaction's own slab (so the records grow no further than the slab
  // does); a record left by an earlier generation of the slot counts as none.
  struct SlotRecord {
    uint32_t generation = 0;
    bool hashed = false;
    bool timed = false;
    size_t hash = 0;
    TimerKey deadline;
  };
  std::vector<SlotRecord>* records_of(transaction::TransactionKind kind);
  // The record of the slot's generation, made (or reset) as needed.
  SlotRecord& record_for(std::vector<SlotRecord>& records, SlotHandle slot);
  // The record of the slot's generation, or null.
  static SlotRecord* live_record(std::vector<SlotRecord>& records, SlotHandle slot);

  std::vector<SlotRecord> invite_records_;
  std::vector<SlotRecord> non_invite_records_;
  size_t answer_deadlines_ = 0;

  std::unordered_set<uint64_t> pending_invites_;
};

}  // namespace tavrin::endpoint
