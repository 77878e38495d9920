// The arrival records of incoming calls that an announcement may still claim.
#include "ua/call_arrivals.hpp"

namespace tavrin::ua {

void CallArrivals::add(CallId call, AccountId account, std::string caller, util::Instant arrival) {
  forget(call);
  ++visits_;
  const Key key{arrival, call};
  by_call_.emplace(call, Record{account, std::move(caller), arrival});
  by_arrival_.insert(key);
  by_account_[account].insert(key);
}

void CallArrivals::forget(CallId call) {
  if (by_call_.empty()) return;
  auto found = by_call_.find(call);
  if (found != by_call_.end()) erase(found);
}

void CallArrivals::erase(std::unordered_map<CallId, Record>::iterator found) {
  ++visits_;
  const Key key{found->second.arrival, found->first};
  by_arrival_.erase(key);
  auto account = by_account_.find(found->second.account);
  if (account != by_account_.end()) {
    account->second.erase(key);
    if (account->second.empty()) by_account_.erase(account);
  }
  by_call_.erase(found);
}

std::vector<CallId> CallArrivals::calls() const {
  std::vector<CallId> out;
  out.reserve(by_call_.size());
  for (const auto& entry : by_call_) out.push_back(entry.first);
  return out;
}

void CallArrivals::drop_lapsed(util::Instant now, util::Duration wait) {
  while (!by_arrival_.empty()) {
    const auto [arrival, call] = *by_arrival_.begin();
    if (!(arrival.saturating_add(wait) < now)) return;
    erase(by_call_.find(call));
  }
}

std::optional<CallId> CallArrivals::claim(AccountId account, const std::function<bool(const std::string&)>& same) {
  auto held = by_account_.find(account);
  if (held == by_account_.end()) return std::nullopt;
  for (const auto& [arrival, call] : held->second) {
    ++visits_;
    auto found = by_call_.find(call);
    if (!same(found->second.caller)) continue;
    const CallId claimed = call;
    erase(found);
    return claimed;
  }
  return std::nullopt;
}


std::expected<void, std::string> CallArrivals::check() const {
  size_t by_account = 0;
  for (const auto& [account, keys] : by_account_) {
    if (keys.empty()) return std::unexpected("arrivals: an account keeps an empty order");
    by_account += keys.size();
  }
  if (by_arrival_.size() != by_call_.size() || by_account != by_call_.size()) {
    return std::unexpected("arrivals: the orders and the records differ in size");
  }
  for (const auto& [call, record] : by_call_) {
    const Key key{record.arrival, call};
    auto account = by_account_.find(record.account);
    if (!by_arrival_.contains(key) || account == by_account_.end() || !account->second.contains(key)) {
      return std::unexpected("arrivals: call " + std::to_string(call) + " is missing from an order");
    }
  }
  return {};
}

}  // namespace tavrin::ua
