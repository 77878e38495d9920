// TransactionDialogs: the dialog each transaction is bound to, kept by the
// transaction's kind and slot index beside the transaction slabs, so binding
// and releasing allocate nothing once the records have grown as far as the
// slabs did. A record left by an earlier generation of a slot counts as none.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/dialog/dialog_handle.hpp"
#include "core/transaction/transaction_id.hpp"

namespace tavrin::endpoint {

class TransactionDialogs {
 public:
  void insert_or_assign(const transaction::TransactionId& id, dialog::DialogHandle dialog) {
    const auto kind = static_cast<size_t>(id.kind);
    if (kind >= records_.size()) return;
    std::vector<Record>& records = records_[kind];
    if (id.index >= records.size()) records.resize(size_t{id.index} + 1);
    records[id.index] = Record{id.generation, true, dialog};
  }
  void erase(const transaction::TransactionId& id) {
    if (Record* record = live(id)) record->bound = false;
  }
  bool contains(const transaction::TransactionId& id) const { return live(id) != nullptr; }
  std::optional<dialog::DialogHandle> find(const transaction::TransactionId& id) const {
    const Record* record = live(id);
    if (record == nullptr) return std::nullopt;
    return record->dialog;
  }

 private:
  struct Record {
    uint32_t generation = 0;
    bool bound = false;
    dialog::DialogHandle dialog;
  };
  const Record* live(const transaction::TransactionId& id) const {
    const auto kind = static_cast<size_t>(id.kind);
    if (kind >= records_.size()) return nullptr;
    const std::vector<Record>& records = records_[kind];
    if (id.index >= records.size()) return nullptr;
    const Record& record = records[id.index];
    return record.bound && record.generation == id.generation ? &record : nullptr;
  }
  Record* live(const transaction::TransactionId& id) {
    return const_cast<Record*>(static_cast<const TransactionDialogs*>(this)->live(id));
  }

  std::array<std::vector<Record>, 4> records_;
};

}  // namespace tavrin::endpoint
