// The dialogs bound to transactions: a binding is found by the exact id
// (kind, slot index and generation), a later generation of the slot or
// another kind at the same index finds nothing, and a released binding is
// gone while others stay.
#include <gtest/gtest.h>

#include "core/endpoint/transaction_dialogs.hpp"

namespace tavrin::endpoint {
namespace {

using transaction::TransactionId;
using transaction::TransactionKind;

TEST(TransactionDialogs, FindsOnlyTheExactTransaction) {
  TransactionDialogs bound;
  const TransactionId server{TransactionKind::NonInviteServer, 3, 7};
  const TransactionId client{TransactionKind::NonInviteClient, 3, 7};
  EXPECT_FALSE(bound.find(server));
  bound.insert_or_assign(server, dialog::DialogHandle{5, 1});
  bound.insert_or_assign(client, dialog::DialogHandle{6, 2});
  EXPECT_EQ(bound.find(server), (dialog::DialogHandle{5, 1}));
  EXPECT_EQ(bound.find(client), (dialog::DialogHandle{6, 2}));
  // The same slot at the generation it takes next, and below the first.
  EXPECT_FALSE(bound.contains(TransactionId{TransactionKind::NonInviteServer, 3, 8}));
  EXPECT_FALSE(bound.contains(TransactionId{TransactionKind::NonInviteServer, 3, 6}));
  EXPECT_FALSE(bound.contains(TransactionId{TransactionKind::InviteServer, 3, 7}));
  EXPECT_FALSE(bound.contains(TransactionId{TransactionKind::NonInviteServer, 2, 7}));
  EXPECT_FALSE(bound.contains(TransactionId{TransactionKind::NonInviteServer, 4000, 7}));
  // Rebinding replaces; a stale id's release leaves the live binding.
  bound.insert_or_assign(server, dialog::DialogHandle{9, 4});
  EXPECT_EQ(bound.find(server), (dialog::DialogHandle{9, 4}));
  bound.erase(TransactionId{TransactionKind::NonInviteServer, 3, 6});
  EXPECT_TRUE(bound.contains(server));
  bound.erase(server);
  EXPECT_FALSE(bound.find(server));
  EXPECT_TRUE(bound.contains(client));
  // The slot's next generation binds afresh.
  const TransactionId reused{TransactionKind::NonInviteServer, 3, 8};
  bound.insert_or_assign(reused, dialog::DialogHandle{1, 1});
  EXPECT_EQ(bound.find(reused), (dialog::DialogHandle{1, 1}));
  EXPECT_FALSE(bound.contains(server));
}

}  // namespace
}  // namespace tavrin::endpoint
