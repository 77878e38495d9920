// The bounded lists of challenged requests and answer counts.
#include "core/endpoint/auth_state.hpp"

#include <algorithm>

namespace tavrin::endpoint {
namespace {

// Removes every item of the transaction, drops the oldest at the bound, appends.
template <typename Value>
void insert_bounded(std::deque<std::pair<transaction::TransactionId, Value>>& items,
                    transaction::TransactionId transaction, Value value) {
  // Erasing first keeps one item per transaction and spares the oldest when a known one returns:
  // 32 held become 31, nothing is popped, and the item rejoins as the newest.
  std::erase_if(items, [&](const auto& item) { return item.first == transaction; });
  while (items.size() >= AuthState::kMaxEntries) items.pop_front();
  items.emplace_back(transaction, std::move(value));
}

template <typename Value>
auto find_item(std::deque<std::pair<transaction::TransactionId, Value>>& items, transaction::TransactionId transaction) {
  return std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.first == transaction; });
}

}  // namespace

void AuthState::insert(transaction::TransactionId transaction, PendingChallenge challenge) {
  insert_bounded(pending_, transaction, std::move(challenge));
}

// Moves the challenge out before erasing its item, so a second call for the same transaction finds
// nothing.
std::optional<PendingChallenge> AuthState::get(transaction::TransactionId transaction) {
  auto found = find_item(pending_, transaction);
  if (found == pending_.end()) return std::nullopt;
  PendingChallenge challenge = std::move(found->second);
  pending_.erase(found);
  return challenge;
}

// The pointer refers into the deque; a later insert, get or remove can invalidate it.
const PendingChallenge* AuthState::peek(transaction::TransactionId transaction) const {
  for (const auto& item : pending_) {
    if (item.first == transaction) return &item.second;
  }
  return nullptr;
}

// The challenge taken out is destroyed here.
bool AuthState::remove(transaction::TransactionId transaction) { return get(transaction).has_value(); }

void AuthState::note_answer_count(transaction::TransactionId transaction, uint8_t count) {
  insert_bounded(counts_, transaction, count);
}

// A missing count and a recorded 0 look the same to the caller.
uint8_t AuthState::take_answer_count(transaction::TransactionId transaction) {
  auto found = find_item(counts_, transaction);
  if (found == counts_.end()) return 0;
  uint8_t count = found->second;
  counts_.erase(found);
  return count;
}

// Touches only the count; a pending challenge of the transaction stays and can still be taken with
// get.
void AuthState::forget_transaction(transaction::TransactionId transaction) { take_answer_count(transaction); }

}  // namespace tavrin::endpoint
