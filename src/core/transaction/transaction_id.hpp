// TransactionId: the name of one transaction inside the endpoint: its kind
// and the slot index and generation in the slab of that kind. Compared by all
// three; a stale id finds nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/transaction/slab.hpp"

namespace tavrin::transaction {

enum class TransactionKind : uint32_t {
  InviteClient = 0,
  NonInviteClient = 1,
  InviteServer = 2,
  NonInviteServer = 3,
};

// "INVITE client", "non-INVITE client", "INVITE server", "non-INVITE server".
std::string_view kind_text(TransactionKind kind);
// "INVITE client#3.1"
std::string slot_text(TransactionKind kind, SlotHandle slot);

struct TransactionId {
  TransactionKind kind = TransactionKind::InviteClient;
  uint32_t index = 0;
  uint32_t generation = 0;

  SlotHandle slot() const { return {index, generation}; }
  static TransactionId of(TransactionKind kind, SlotHandle slot) { return {kind, slot.index, slot.generation}; }
  // "InviteClient(INVITE client#3.1)"
  std::string debug_text() const;

  friend constexpr bool operator==(const TransactionId&, const TransactionId&) = default;
};

struct TransactionIdHash {
  size_t operator()(const TransactionId& id) const {
    uint64_t packed = (uint64_t{id.index} << 32) | id.generation;
    return std::hash<uint64_t>()(packed * 4 + static_cast<uint32_t>(id.kind));
  }
};

}  // namespace tavrin::transaction
