// RegisterTransactions: the REGISTER client transactions still answered to
// their accounts, by transaction and by account, so that a response finds
// its account and an account drops its transactions without a walk over
// every account's.
#pragma once

#include <optional>
#include <unordered_map>
#include <vector>

#include "core/transaction/transaction_id.hpp"
#include "ua/agent_event.hpp"

namespace tavrin::ua {

class RegisterTransactions {
 public:
  // Answers the transaction to the account (instead of the one it had).
  void assign(const transaction::TransactionId& transaction, AccountId account);
  std::optional<AccountId> find(const transaction::TransactionId& transaction) const;
  void erase(const transaction::TransactionId& transaction);
  // Drops every transaction of the account.
  void erase_account(AccountId account);
  // Starts loading the account's entry and its list of transactions into
  // the cache; changes nothing.
  void prefetch(AccountId account) const;
  size_t size() const { return accounts_.size(); }
  // The transactions with their accounts.
  const std::unordered_map<transaction::TransactionId, AccountId, transaction::TransactionIdHash>& owners() const {
    return accounts_;
  }

 private:
  void unlink(const transaction::TransactionId& transaction, AccountId account);

  std::unordered_map<transaction::TransactionId, AccountId, transaction::TransactionIdHash> accounts_;
  std::unordered_map<AccountId, std::vector<transaction::TransactionId>> transactions_;
};

}  // namespace tavrin::ua
