// DeadlineIndex on its own, over a table of slots the test controls: due
// slots come out in slab order whatever their deadlines, a re-armed or
// emptied slot answers only its current deadline, a slot reused by a new
// transaction with the same deadline is named by its new generation, and
// the heap stays bounded however often a slot is re-armed.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/transaction/deadline_index.hpp"

namespace tavrin::transaction {
namespace {

using util::Duration;
using util::Instant;

Instant at_ms(uint64_t ms) { return Instant::from_offset(Duration::from_millis(ms)); }

// Slots as the test sets them; every change touches the slot.
class Slots {
 public:
  void arm(TransactionKind kind, uint32_t index, uint32_t generation, std::optional<uint64_t> ms) {
    if (ms) {
      armed_[{kind, index}] = DeadlineIndex::Armed{generation, at_ms(*ms)};
    } else {
      armed_.erase({kind, index});
    }
    index_.touch(kind, index);
  }
  DeadlineIndex& refreshed() {
    index_.refresh([this](TransactionKind kind, uint32_t index) -> std::optional<DeadlineIndex::Armed> {
      auto found = armed_.find({kind, index});
      if (found == armed_.end()) return std::nullopt;
      return found->second;
    });
    return index_;
  }

 private:
  std::map<std::pair<TransactionKind, uint32_t>, DeadlineIndex::Armed> armed_;
  DeadlineIndex index_;
};

TEST(DeadlineIndex, DueSlotsComeOutInSlabOrder) {
  Slots slots;
  slots.arm(TransactionKind::NonInviteServer, 0, 0, 100);
  slots.arm(TransactionKind::NonInviteClient, 5, 2, 300);
  slots.arm(TransactionKind::NonInviteClient, 1, 0, 200);
  slots.arm(TransactionKind::InviteClient, 7, 1, 400);
  slots.arm(TransactionKind::InviteServer, 3, 0, 900);
  EXPECT_EQ(slots.refreshed().earliest(), at_ms(100));
  std::vector<TransactionId> due;
  slots.refreshed().take_due(at_ms(400), due);
  EXPECT_EQ(due, (std::vector<TransactionId>{{TransactionKind::InviteClient, 7, 1},
                                             {TransactionKind::NonInviteClient, 1, 0},
                                             {TransactionKind::NonInviteClient, 5, 2},
                                             {TransactionKind::NonInviteServer, 0, 0}}));
  // Taken slots come back with whatever deadline they are left with.
  slots.arm(TransactionKind::NonInviteClient, 1, 0, 1000);
  // The server slot was taken but its record kept its deadline: indexed again.
  EXPECT_EQ(slots.refreshed().earliest(), at_ms(100));
  slots.arm(TransactionKind::NonInviteServer, 0, 0, std::nullopt);
  slots.arm(TransactionKind::InviteClient, 7, 1, std::nullopt);
  slots.arm(TransactionKind::NonInviteClient, 5, 2, std::nullopt);
  EXPECT_EQ(slots.refreshed().earliest(), at_ms(900));
  slots.refreshed().take_due(at_ms(899), due);
  EXPECT_TRUE(due.empty());
}

TEST(DeadlineIndex, RearmedEmptiedAndReusedSlots) {
  Slots slots;
  slots.arm(TransactionKind::NonInviteClient, 0, 0, 500);
  EXPECT_EQ(slots.refreshed().earliest(), at_ms(500));
  // Later, then earlier again: only the current deadline counts.
  slots.arm(TransactionKind::NonInviteClient, 0, 0, 4500);
  EXPECT_EQ(slots.refreshed().earliest(), at_ms(4500));
  slots.arm(TransactionKind::NonInviteClient, 0, 0, 500);
  std::vector<TransactionId> due;
  slots.refreshed().take_due(at_ms(4500), due);
  EXPECT_EQ(due.size(), 1u);
  // A new transaction in the same slot with the same deadline: its own generation.
  slots.arm(TransactionKind::NonInviteClient, 0, 0, 6000);
  EXPECT_EQ(slots.refreshed().earliest(), at_ms(6000));
  slots.arm(TransactionKind::NonInviteClient, 0, 1, 6000);
  slots.refreshed().take_due(at_ms(6000), due);
  EXPECT_EQ(due, (std::vector<TransactionId>{{TransactionKind::NonInviteClient, 0, 1}}));
  slots.arm(TransactionKind::NonInviteClient, 0, 1, std::nullopt);
  EXPECT_EQ(slots.refreshed().earliest(), std::nullopt);
}

TEST(DeadlineIndex, HeapStaysBoundedUnderRearming) {
  Slots slots;
  for (uint32_t index = 0; index < 10; ++index) slots.arm(TransactionKind::InviteServer, index, 0, 100000);
  // One slot re-armed later and later: its dead entries never reach the top.
  for (uint64_t ms = 0; ms < 20000; ++ms) {
    slots.arm(TransactionKind::NonInviteClient, 0, 0, 200000 + ms);
    slots.refreshed();
  }
  EXPECT_LE(slots.refreshed().heap_size(), 64u + 2 * 11);
  EXPECT_EQ(slots.refreshed().earliest(), at_ms(100000));
  std::vector<TransactionId> due;
  slots.refreshed().take_due(at_ms(300000), due);
  EXPECT_EQ(due.size(), 11u);
  // Taken slots whose records kept their deadlines are indexed again.
  EXPECT_EQ(slots.refreshed().earliest(), at_ms(100000));
  for (uint32_t index = 0; index < 10; ++index) slots.arm(TransactionKind::InviteServer, index, 0, std::nullopt);
  EXPECT_EQ(slots.refreshed().earliest(), at_ms(219999));
}

}  // namespace
}  // namespace tavrin::transaction
