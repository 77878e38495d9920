// Challenged requests whose resend with credentials waits for a stream
// transport. MESSAGEs, SUBSCRIBEs and PUBLISHes keep the refused transaction
// in their record's `resend_waiting` next to the record's `account`; these
// helpers list them, tell whether any waits, and send them again, so each
// owner only says what moving to the new transaction means for it.
// Included by the owners' source files only.
#pragma once

#include <algorithm>
#include <vector>

#include "ua/user_agent.hpp"

namespace tavrin::ua {

struct WaitingResend {
  uint32_t owner = 0;  // the record's id in its map
  AccountId account = 0;
  transaction::TransactionId challenged;
};

// The records of the map whose resend waits, in the map's order.
template <class Records>
std::vector<WaitingResend> waiting_resends(const Records& records) {
  std::vector<WaitingResend> out;
  for (const auto& [id, record] : records) {
    if (record.resend_waiting) out.push_back({id, record.account, *record.resend_waiting});
  }
  return out;
}

// The same among the listed ids only (ids no longer in the map are passed
// over), for owners that keep the set of records that may wait.
template <class Records, class Ids>
std::vector<WaitingResend> waiting_resends(const Records& records, const Ids& ids) {
  std::vector<WaitingResend> out;
  for (auto id : ids) {
    auto found = records.find(id);
    if (found != records.end() && found->second.resend_waiting) {
      out.push_back({id, found->second.account, *found->second.resend_waiting});
    }
  }
  return out;
}

// Sends each waiting request of the map again, from a list made first. One
// that went out as a new transaction goes to `moved` (owner, old, new); one
// that failed otherwise, or has no credentials to answer with, no longer
// waits (its own path ends it); one that still needs a stream keeps waiting.
template <class Records, class Moved>
void resend_waiting(UserAgent& agent, Records& records, const std::vector<WaitingResend>& waiting, Moved moved,
                    util::Instant now) {
  using Kind = UserAgent::ChallengeResend::Kind;
  for (const WaitingResend& item : waiting) {
    if (!records.contains(item.owner)) continue;
    UserAgent::ChallengeResend resend = agent.resend_challenged(item.account, item.challenged, now);
    if (resend.kind == Kind::Sent) {
      moved(item.owner, item.challenged, *resend.sent);
    } else if (resend.kind != Kind::WaitsForStream) {
      if (auto found = records.find(item.owner); found != records.end()) found->second.resend_waiting.reset();
    }
  }
}

template <class Records, class Moved>
void resend_waiting(UserAgent& agent, Records& records, Moved moved, util::Instant now) {
  resend_waiting(agent, records, waiting_resends(records), moved, now);
}

}  // namespace tavrin::ua
