// Texts of transaction names.
#include "core/transaction/transaction_id.hpp"

#include "util/text.hpp"

namespace tavrin::transaction {

std::string_view kind_text(TransactionKind kind) {
  switch (kind) {
    case TransactionKind::InviteClient: return "INVITE client";
    case TransactionKind::NonInviteClient: return "non-INVITE client";
    case TransactionKind::InviteServer: return "INVITE server";
    case TransactionKind::NonInviteServer: return "non-INVITE server";
  }
  return "";
}

std::string slot_text(TransactionKind kind, SlotHandle slot) {
  return util::format("{}#{}.{}", {kind_text(kind), slot.index, slot.generation});
}

std::string TransactionId::debug_text() const {
  static constexpr std::string_view kNames[] = {"InviteClient", "NonInviteClient", "InviteServer",
                                                "NonInviteServer"};
  return util::format("{}({})", {kNames[static_cast<uint32_t>(kind) & 3], slot_text(kind, slot())});
}

}  // namespace tavrin::transaction
