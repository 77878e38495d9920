// ReliableProvisionals: the reliable provisional responses (RFC 3262) of one
// endpoint, both those this end sent as UAS (retransmitted until a PRACK
// acknowledges them, given up at their deadline) and those it received as
// UAC (remembered until this end's PRACK has gone out). Records live in
// generation-checked slots, indexed by dialog and, for sent ones, by their
// INVITE server transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/dialog/dialog_handle.hpp"
#include "core/endpoint/request_target.hpp"
#include "core/endpoint/timer_queue.hpp"
#include "core/sip/raw_message.hpp"
#include "core/transaction/slab.hpp"
#include "util/time.hpp"

namespace tavrin::endpoint {

struct ProvisionalRecord {
  // Present for a response this end sent (first send plus 64 x T1).
  std::optional<util::Instant> give_up;
  std::optional<TimerKey> timer;
  std::optional<sip::RawMessage> response;  // sent records
  RequestTarget target;
  transaction::SlotHandle transaction;  // the INVITE server transaction of a sent record
  uint32_t retransmissions = 0;
  bool acknowledged = false;
  bool retired = false;
  std::string cseq_method;
  dialog::DialogHandle dialog;
  uint32_t rseq = 0;
  uint32_t cseq = 0;

  bool sent() const { return give_up.has_value(); }
};

class ReliableProvisionals {
 public:
  using SlotHandle = transaction::SlotHandle;

  SlotHandle insert(ProvisionalRecord record);
  // The record taken out of its slot and both indexes; none for a stale handle.
  std::optional<ProvisionalRecord> remove(SlotHandle handle);
  ProvisionalRecord* get(SlotHandle handle) { return records_.get(handle); }
  const ProvisionalRecord* get(SlotHandle handle) const { return records_.get(handle); }

  // A live sent record of the INVITE server transaction is not acknowledged.
  bool has_unacknowledged(SlotHandle transaction) const;
  std::vector<SlotHandle> of_transaction(SlotHandle transaction) const;
  std::vector<SlotHandle> of_dialog(dialog::DialogHandle dialog) const;

  // The RSeq of the last reliable provisional received in a dialog.
  std::optional<uint32_t> last_rseq(dialog::DialogHandle dialog) const;
  void set_last_rseq(dialog::DialogHandle dialog, uint32_t rseq) { last_rseq_.insert_or_assign(pack(dialog), rseq); }
  // The RSeq the next reliable provisional of an INVITE server transaction carries.
  std::optional<uint32_t> next_rseq(SlotHandle transaction) const;
  void set_next_rseq(SlotHandle transaction, uint32_t rseq) { next_rseq_.insert_or_assign(pack(transaction), rseq); }
  void forget_transaction(SlotHandle transaction) { next_rseq_.erase(pack(transaction)); }
  void forget_dialog(dialog::DialogHandle dialog) { last_rseq_.erase(pack(dialog)); }

  uint64_t live() const { return records_.live(); }

 private:
  static uint64_t pack(SlotHandle handle) { return uint64_t{handle.index} << 32 | handle.generation; }
  static uint64_t pack(dialog::DialogHandle handle) { return uint64_t{handle.index} << 32 | handle.generation; }
  static void erase_from(std::unordered_map<uint64_t, std::vector<SlotHandle>>& index, uint64_t key,
                         SlotHandle handle);

  transaction::Slab<ProvisionalRecord> records_;
  std::unordered_map<uint64_t, std::vector<SlotHandle>> by_dialog_;
  std::unordered_map<uint64_t, std::vector<SlotHandle>> by_transaction_;
  std::unordered_map<uint64_t, uint32_t> next_rseq_;
  std::unordered_map<uint64_t, uint32_t> last_rseq_;
};

}  // namespace tavrin::endpoint
