// The REGISTER transactions of the accounts, both ways.
#include "ua/register_transactions.hpp"

#include <algorithm>

namespace tavrin::ua {

// Keeps each REGISTER transaction both in a map to its owner and in its account's list, changing
// the two together.
void RegisterTransactions::add(const transaction::TransactionId& transaction, AccountId account, List& list,
                               Registration& registration) {
  accounts_.emplace(transaction, Owner{account, &list, &registration});
  list.push_back(transaction);
}

const RegisterTransactions::Owner* RegisterTransactions::owner(const transaction::TransactionId& transaction) const {
  // The pointer survives other insertions and erasures, as unordered_map does not move its
  // elements, but ends with this entry.
  auto found = accounts_.find(transaction);
  return found == accounts_.end() ? nullptr : &found->second;
}

void RegisterTransactions::erase(const transaction::TransactionId& transaction, List* list) {
  accounts_.erase(transaction);
  if (list != nullptr) std::erase(*list, transaction);
}

void RegisterTransactions::erase_all(List& list) {
  // The map entries go first, while the list still names them.
  for (const transaction::TransactionId& transaction : list) accounts_.erase(transaction);
  list.clear();
}

}  // namespace tavrin::ua
