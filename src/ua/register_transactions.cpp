// The REGISTER transactions of the accounts, both ways.
#include "ua/register_transactions.hpp"

#include <algorithm>

namespace tavrin::ua {

void RegisterTransactions::assign(const transaction::TransactionId& transaction, AccountId account) {
  erase(transaction);
  accounts_.emplace(transaction, account);
  transactions_[account].push_back(transaction);
}

std::optional<AccountId> RegisterTransactions::find(const transaction::TransactionId& transaction) const {
  auto found = accounts_.find(transaction);
  if (found == accounts_.end()) return std::nullopt;
  return found->second;
}

void RegisterTransactions::erase(const transaction::TransactionId& transaction) {
  auto found = accounts_.find(transaction);
  if (found == accounts_.end()) return;
  const AccountId account = found->second;
  accounts_.erase(found);
  unlink(transaction, account);
}

void RegisterTransactions::unlink(const transaction::TransactionId& transaction, AccountId account) {
  auto held = transactions_.find(account);
  if (held == transactions_.end()) return;
  std::erase(held->second, transaction);
  if (held->second.empty()) transactions_.erase(held);
}

void RegisterTransactions::erase_account(AccountId account) {
  auto held = transactions_.find(account);
  if (held == transactions_.end()) return;
  for (const transaction::TransactionId& transaction : held->second) accounts_.erase(transaction);
  transactions_.erase(held);
}

void RegisterTransactions::prefetch(AccountId account) const {
  auto held = transactions_.find(account);
  if (held == transactions_.end() || held->second.empty()) return;
  __builtin_prefetch(held->second.data());
}

}  // namespace tavrin::ua
