#include "ua/user_agent.hpp"

#include "util/text.hpp"

namespace tavrin::ua {

// Each table checks its own records and indexes, then what one table holds
// of another's records is checked against that table; the first broken one
// is reported.
std::expected<void, std::string> UserAgent::check() const {
  if (auto calls = calls_.check(); !calls) return calls;
  if (auto messages = messages_.check(); !messages) return messages;
  if (auto subscriptions = subscriptions_.check(); !subscriptions) return subscriptions;
  if (auto publications = publications_.check(); !publications) return publications;
  if (auto reports = quality_reports_.check(); !reports) return reports;
  if (auto accounts = accounts_.check(); !accounts) return accounts;
  if (auto flows = flows_.check(); !flows) return flows;
  // The keep-alives name live accounts.
  const KeepAliveState& keepalives = flows_.keepalives();
  auto gone = [&](AccountId id, std::string_view what) {
    return std::unexpected(util::format("flow table: {} of a gone account {}", {std::string(what), id}));
  };
  for (const auto& [id, entry] : keepalives.schedule) {
    if (!accounts_.contains(id)) return gone(id, "keep-alive schedule");
  }
  for (const auto& [id, ask] : keepalives.stream_accounts) {
    if (!accounts_.contains(id)) return gone(id, "stream keep-alive");
  }
  for (AccountId id : keepalives.changed) {
    if (!accounts_.contains(id)) return gone(id, "keep-alive change");
  }
  // Requests parked for a call name a live call (or referral).
  for (const ParkedRequest& parked : flows_.parked().list()) {
    const std::optional<CallId> owner = ParkedRequests::owning_call(parked);
    if (owner && !calls_.contains(*owner) && calls_.find_referral(*owner) == nullptr) {
      return std::unexpected(util::format("flow table: a request parked for the gone call {}", {*owner}));
    }
  }
  return {};
}

}  // namespace tavrin::ua
