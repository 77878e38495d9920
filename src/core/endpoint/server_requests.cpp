// The endpoint's records of received requests beside their transactions.
#include "core/endpoint/server_requests.hpp"

namespace tavrin::endpoint {

std::optional<TimerKey> ServerRequests::take_answer_deadline(SlotHandle transaction) {
  auto found = answer_deadlines_.find(pack(transaction));
  if (found == answer_deadlines_.end()) return std::nullopt;
  TimerKey key = found->second;
  answer_deadlines_.erase(found);
  return key;
}

}  // namespace tavrin::endpoint
