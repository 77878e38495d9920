// Announced calls: an application that learned from outside SIP that a call
// is coming announces it on an account, naming the caller. The announcement
// and the incoming call meet whichever comes first, within the announcement
// wait of each other: an INVITE that arrives while an announcement waits
// claims the oldest one of its account and caller (the loop's sweep), and an
// announcement made just after the INVITE claims the earliest such call
// still recent. CallAnnounced goes into the event queue right before the
// call's IncomingCall while that event is still queued, so the application
// learns of the pairing before the call. Announcements that find no call
// lapse in the tick (AnnouncedCallMissing).
#include <algorithm>
#include <unordered_set>

#include "core/sip/lexical.hpp"
#include "core/sip/uri.hpp"
#include "ua/agent_errors.hpp"
#include "ua/announced_call.hpp"
#include "ua/matching.hpp"
#include "ua/user_agent.hpp"

namespace tavrin::ua {

bool same_caller(std::string_view announced, std::string_view caller) {
  auto first = sip::SipUri::parse(announced);
  auto second = sip::SipUri::parse(caller);
  if (!first || !second) return announced == caller;
  auto a = first->parts();
  auto b = second->parts();
  if (!a || !b) return sip::SipUri::equivalent(*first, *second);
  if (a->user.has_value() != b->user.has_value()) return false;
  if (a->user && sip::percent_decode(*a->user).view() != sip::percent_decode(*b->user).view()) return false;
  return a->host.same_host(b->host);
}

std::expected<AnnounceOutcome, AgentError> UserAgent::announce_call(AccountId account,
                                                                    std::shared_ptr<const std::string> caller,
                                                                    util::Instant now) {
  if (!accounts_.contains(account)) return std::unexpected(agent_errors::no_such_account());
  // The earliest recent call of the account from that caller no
  // announcement claimed yet; equal instants go by call number.
  calls_.arrivals().drop_lapsed(now, announcement_wait_);
  std::optional<CallId> found =
      calls_.arrivals().claim(account, [&](const std::string& arrived) { return same_caller(*caller, arrived); });
  AnnounceOutcome outcome;
  if (found) {
    AnnouncementId id = next_announcement_++;
    auto incoming = std::find_if(events_.begin(), events_.end(), [&](const AgentEvent& event) {
      const auto* call = std::get_if<agent_events::IncomingCall>(&event);
      return call != nullptr && call->call == *found;
    });
    if (incoming != events_.end()) events_.insert(incoming, agent_events::CallAnnounced{*found, id});
    outcome = AnnounceOutcome{found, id};
  } else {
    outcome = AnnounceOutcome{std::nullopt, add_announcement(account, std::move(caller), now)};
  }
  // The caller's INVITE can reach this device only through a fresh binding.
  (void)refresh_binding(account, now);
  return outcome;
}

bool UserAgent::forget_announcement(AnnouncementId id) {
  return std::erase_if(announcements_, [&](const Announcement& announcement) { return announcement.id == id; }) > 0;
}

void UserAgent::queue_incoming_call(agent_events::IncomingCall event) {
  calls_.note_unpaired(event.call);
  events_.push_back(std::move(event));
}

void UserAgent::pair_announced_calls(util::Instant now) {
  calls_.arrivals().drop_lapsed(now, announcement_wait_);
  // A call of no account has nothing to pair with: only the others are
  // looked for in the queue.
  std::vector<CallId> queued;
  for (CallId id : calls_.unpaired()) {
    if (call_account(id)) queued.push_back(id);
  }
  calls_.clear_unpaired();
  if (queued.empty()) return;
  // The calls queued since the last sweep have their IncomingCall events at
  // the back of the queue (unless the engine took them already): the walk
  // starts at the first of them found from the back.
  std::unordered_set<CallId> unpaired(queued.begin(), queued.end());
  size_t position = events_.size();
  for (size_t left = unpaired.size(); left > 0 && position > 0;) {
    const auto* incoming = std::get_if<agent_events::IncomingCall>(&events_[--position]);
    if (incoming && unpaired.contains(incoming->call)) --left;
  }
  auto paired = [&](CallId id) { return !unpaired.contains(id); };
  while (auto incoming = next_unannounced_call(events_.view(), position, paired)) {
    unpaired.erase(incoming->call);
    std::optional<AccountId> account = call_account(incoming->call);
    std::optional<std::string> caller;
    if (incoming->caller) caller = std::string(incoming->caller->text());
    if (!account || !caller) continue;
    // The first made among the account's announcements still waiting for
    // this caller.
    auto announcement = std::find_if(announcements_.begin(), announcements_.end(), [&](const Announcement& held) {
      const bool waiting = !(held.arrival.saturating_add(announcement_wait_) < now);
      return held.account == *account && held.caller && waiting && same_caller(*held.caller, *caller);
    });
    if (announcement == announcements_.end()) {
      // Kept for an announcement made within the wait.
      calls_.arrivals().add(incoming->call, *account, std::move(*caller), now);
      continue;
    }
    events_.insert(events_.begin() + static_cast<std::ptrdiff_t>(incoming->position),
                   agent_events::CallAnnounced{incoming->call, announcement->id});
    ++position;
    announcements_.erase(announcement);
  }
}

}  // namespace tavrin::ua
