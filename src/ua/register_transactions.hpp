// RegisterTransactions: the REGISTER client transactions still answered to
// their accounts, by transaction here and by account in a list that each
// account's record holds, so that a response finds its account and an
// account drops its transactions without a walk over every account's. The
// list lives beside the account's registration, which every end of a
// transaction reads anyway: finding it costs no look-up of its own, and it
// keeps its storage from one REGISTER to the next.
#pragma once

#include <unordered_map>
#include <vector>

#include "core/transaction/transaction_id.hpp"
#include "ua/agent_event.hpp"

namespace tavrin::ua {

struct Registration;

class RegisterTransactions {
 public:
  // One account's transactions, in the order they were answered to it.
  using List = std::vector<transaction::TransactionId>;
  // The account a transaction is answered to, with that account's list and
  // registration, so that the end of a transaction reaches them without a
  // look-up of the account. Both live in the account's record and stay put
  // while it is held.
  struct Owner {
    AccountId account = 0;
    List* list = nullptr;
    Registration* registration = nullptr;
  };

  // Answers the transaction to the account, whose list is `list` and
  // registration `registration`; the transaction must not be answered to any
  // account.
  void add(const transaction::TransactionId& transaction, AccountId account, List& list, Registration& registration);
  // The owner of the transaction; null when it is answered to no account.
  const Owner* owner(const transaction::TransactionId& transaction) const;
  // Takes the transaction out, and out of its account's list (`list`, none
  // when the account has gone).
  void erase(const transaction::TransactionId& transaction, List* list);
  // Drops every transaction of the list, which stays empty with its storage.
  void erase_all(List& list);
  size_t size() const { return accounts_.size(); }
  // The transactions with their owners.
  const std::unordered_map<transaction::TransactionId, Owner, transaction::TransactionIdHash>& owners() const {
    return accounts_;
  }

 private:
  std::unordered_map<transaction::TransactionId, Owner, transaction::TransactionIdHash> accounts_;
};

}  // namespace tavrin::ua
